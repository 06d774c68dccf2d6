TolvaneCoachNextDB = { feedback = { epoch = "e1", items = { { id = 1, text = "é" } } } }
