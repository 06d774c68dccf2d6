TrailvexRecords = {
	["chars"] = {
		"Aérin-Velkarn", -- [1]
	},
	["rows"] = {
		{
			["id"] = 1,
			["zone"] = "Stranglethorn Vale",
			["pos"] = {
				58.74, -- [1]
				86.84, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [1]
		{
			["id"] = 2,
			["zone"] = "Elwynn Forest",
			["pos"] = {
				76.28, -- [1]
				40.8, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [2]
		{
			["id"] = 3,
			["zone"] = "Elwynn Forest",
			["pos"] = {
				25.69, -- [1]
				18.54, -- [2]
			},
			["text"] = "said \"hi\"\nto Þorvald-Ironpeak",
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [3]
		{
			["id"] = 4,
			["zone"] = "Stranglethorn Vale",
			["pos"] = {
				76.85, -- [1]
				40.39, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [4]
		{
			["id"] = 5,
			["zone"] = "Tanaris",
			["pos"] = {
				89.08, -- [1]
				16.7, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [5]
		{
			["id"] = 6,
			["zone"] = "Duskwood",
			["pos"] = {
				2.14, -- [1]
				35.5, -- [2]
			},
			["text"] = "said \"hi\"\nto Þorvald-Ironpeak",
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [6]
		{
			["id"] = 7,
			["zone"] = "Tanaris",
			["pos"] = {
				45.79, -- [1]
				29.83, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [7]
		{
			["id"] = 8,
			["zone"] = "Tanaris",
			["pos"] = {
				26.14, -- [1]
				11.78, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [8]
		{
			["id"] = 9,
			["zone"] = "Duskwood",
			["pos"] = {
				72.88, -- [1]
				20.75, -- [2]
			},
			["text"] = "said \"hi\"\nto Þorvald-Ironpeak",
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [9]
		{
			["id"] = 10,
			["zone"] = "Duskwood",
			["pos"] = {
				0.29, -- [1]
				0.87, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [10]
		{
			["id"] = 11,
			["zone"] = "Duskwood",
			["pos"] = {
				35.3, -- [1]
				27.17, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [11]
		{
			["id"] = 12,
			["zone"] = "Duskwood",
			["pos"] = {
				47.39, -- [1]
				51.38, -- [2]
			},
			["text"] = "said \"hi\"\nto Þorvald-Ironpeak",
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [12]
		{
			["id"] = 13,
			["zone"] = "Duskwood",
			["pos"] = {
				88.34, -- [1]
				33.55, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [13]
		{
			["id"] = 14,
			["zone"] = "Duskwood",
			["pos"] = {
				32.25, -- [1]
				62.78, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [14]
		{
			["id"] = 15,
			["zone"] = "Stranglethorn Vale",
			["pos"] = {
				3.53, -- [1]
				59.17, -- [2]
			},
			["text"] = "said \"hi\"\nto Þorvald-Ironpeak",
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [15]
		{
			["id"] = 16,
			["zone"] = "Tanaris",
			["pos"] = {
				27.19, -- [1]
				23.87, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [16]
		{
			["id"] = 17,
			["zone"] = "Stranglethorn Vale",
			["pos"] = {
				10.67, -- [1]
				54.37, -- [2]
			},
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = true,
		}, -- [17]
		{
			["id"] = 18,
			["zone"] = "Stranglethorn Vale",
			["pos"] = {
				98.81, -- [1]
				96.03, -- [2]
			},
			["text"] = "said \"hi\"\nto Þorvald-Ironpeak",
			["note"] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			["ok"] = false,
		}, -- [18]
	},
}
