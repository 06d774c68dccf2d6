X = { 1 2 ] + --[[ unclosed
