TrailvexRecords = {
	["share"] = true,
	["rows"] = {
		{
			["id"] = 41,
			["at"] = 360,
		}, -- [1]
	},
	["chars"] = {
		"a", -- [1]
	},
}
Count = 7 -- a comment
