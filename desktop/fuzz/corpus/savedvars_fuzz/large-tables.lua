Big = {
	["k0"] = 0,
	["k1"] = 1,
	["k2"] = 2,
	["k3"] = 3,
	["k4"] = 4,
	["k5"] = 5,
	["k6"] = 6,
	["k7"] = 7,
	["k8"] = 8,
	["k9"] = 9,
	["k10"] = 10,
	["k11"] = 11,
	["k12"] = 12,
	["k13"] = 13,
	["k14"] = 14,
	["k15"] = 15,
	["k16"] = 16,
	["k17"] = 17,
	["k18"] = 18,
	["k19"] = 19,
	["k20"] = 20,
	["k21"] = 21,
	["k22"] = 22,
	["k23"] = 23,
	["k24"] = 24,
	["k25"] = 25,
	["k26"] = 26,
	["k27"] = 27,
	["k28"] = 28,
	["k29"] = 29,
	["k30"] = 30,
	["k31"] = 31,
	["k32"] = 32,
	["k33"] = 33,
	["k34"] = 34,
	["k35"] = 35,
	["k36"] = 36,
	["k37"] = 37,
	["k38"] = 38,
	["k39"] = 39,
	["k40"] = 40,
	["k41"] = 41,
	["k42"] = 42,
	["k43"] = 43,
	["k44"] = 44,
	["k45"] = 45,
	["k46"] = 46,
	["k47"] = 47,
	["k48"] = 48,
	["k49"] = 49,
	["k50"] = 50,
	["k51"] = 51,
	["k52"] = 52,
	["k53"] = 53,
	["k54"] = 54,
	["k55"] = 55,
	["k56"] = 56,
	["k57"] = 57,
	["k58"] = 58,
	["k59"] = 59,
	["k60"] = 60,
	["k61"] = 61,
	["k62"] = 62,
	["k63"] = 63,
	["k64"] = 64,
	["k65"] = 65,
	["k66"] = 66,
	["k67"] = 67,
	["k68"] = 68,
	["k69"] = 69,
	["k70"] = 70,
	["k71"] = 71,
	["k72"] = 72,
	["k73"] = 73,
	["k74"] = 74,
	["k75"] = 75,
	["k76"] = 76,
	["k77"] = 77,
	["k78"] = 78,
	["k79"] = 79,
	["k80"] = 80,
	["k81"] = 81,
	["k82"] = 82,
	["k83"] = 83,
	["k84"] = 84,
	["k85"] = 85,
	["k86"] = 86,
	["k87"] = 87,
	["k88"] = 88,
	["k89"] = 89,
	["k90"] = 90,
	["k91"] = 91,
	["k92"] = 92,
	["k93"] = 93,
	["k94"] = 94,
	["k95"] = 95,
	["k96"] = 96,
	["k97"] = 97,
	["k98"] = 98,
	["k99"] = 99,
	["k100"] = 100,
	["k101"] = 101,
	["k102"] = 102,
	["k103"] = 103,
	["k104"] = 104,
	["k105"] = 105,
	["k106"] = 106,
	["k107"] = 107,
	["k108"] = 108,
	["k109"] = 109,
	["k110"] = 110,
	["k111"] = 111,
	["k112"] = 112,
	["k113"] = 113,
	["k114"] = 114,
	["k115"] = 115,
	["k116"] = 116,
	["k117"] = 117,
	["k118"] = 118,
	["k119"] = 119,
	["k0"] = 120,
	["k1"] = 121,
	["k2"] = 122,
	["k3"] = 123,
	["k4"] = 124,
	["k5"] = 125,
	["k6"] = 126,
	["k7"] = 127,
	["k8"] = 128,
	["k9"] = 129,
	["k10"] = 130,
	["k11"] = 131,
	["k12"] = 132,
	["k13"] = 133,
	["k14"] = 134,
	["k15"] = 135,
	["k16"] = 136,
	["k17"] = 137,
	["k18"] = 138,
	["k19"] = 139,
	["k20"] = 140,
	["k21"] = 141,
	["k22"] = 142,
	["k23"] = 143,
	["k24"] = 144,
	["k25"] = 145,
	["k26"] = 146,
	["k27"] = 147,
	["k28"] = 148,
	["k29"] = 149,
	["k30"] = 150,
	["k31"] = 151,
	["k32"] = 152,
	["k33"] = 153,
	["k34"] = 154,
	["k35"] = 155,
	["k36"] = 156,
	["k37"] = 157,
	["k38"] = 158,
	["k39"] = 159,
	["k40"] = 160,
	["k41"] = 161,
	["k42"] = 162,
	["k43"] = 163,
	["k44"] = 164,
	["k45"] = 165,
	["k46"] = 166,
	["k47"] = 167,
	["k48"] = 168,
	["k49"] = 169,
	["k50"] = 170,
	["k51"] = 171,
	["k52"] = 172,
	["k53"] = 173,
	["k54"] = 174,
	["k55"] = 175,
	["k56"] = 176,
	["k57"] = 177,
	["k58"] = 178,
	["k59"] = 179,
	["k60"] = 180,
	["k61"] = 181,
	["k62"] = 182,
	["k63"] = 183,
	["k64"] = 184,
	["k65"] = 185,
	["k66"] = 186,
	["k67"] = 187,
	["k68"] = 188,
	["k69"] = 189,
	["k70"] = 190,
	["k71"] = 191,
	["k72"] = 192,
	["k73"] = 193,
	["k74"] = 194,
	["k75"] = 195,
	["k76"] = 196,
	["k77"] = 197,
	["k78"] = 198,
	["k79"] = 199,
	["k80"] = 200,
	["k81"] = 201,
	["k82"] = 202,
	["k83"] = 203,
	["k84"] = 204,
	["k85"] = 205,
	["k86"] = 206,
	["k87"] = 207,
	["k88"] = 208,
	["k89"] = 209,
	["k90"] = 210,
	["k91"] = 211,
	["k92"] = 212,
	["k93"] = 213,
	["k94"] = 214,
	["k95"] = 215,
	["k96"] = 216,
	["k97"] = 217,
	["k98"] = 218,
	["k99"] = 219,
	["k100"] = 220,
	["k101"] = 221,
	["k102"] = 222,
	["k103"] = 223,
	["k104"] = 224,
	["k105"] = 225,
	["k106"] = 226,
	["k107"] = 227,
	["k108"] = 228,
	["k109"] = 229,
	["k110"] = 230,
	["k111"] = 231,
	["k112"] = 232,
	["k113"] = 233,
	["k114"] = 234,
	["k115"] = 235,
	["k116"] = 236,
	["k117"] = 237,
	["k118"] = 238,
	["k119"] = 239,
	["k0"] = 240,
	["k1"] = 241,
	["k2"] = 242,
	["k3"] = 243,
	["k4"] = 244,
	["k5"] = 245,
	["k6"] = 246,
	["k7"] = 247,
	["k8"] = 248,
	["k9"] = 249,
	["k10"] = 250,
	["k11"] = 251,
	["k12"] = 252,
	["k13"] = 253,
	["k14"] = 254,
	["k15"] = 255,
	["k16"] = 256,
	["k17"] = 257,
	["k18"] = 258,
	["k19"] = 259,
	["k20"] = 260,
	["k21"] = 261,
	["k22"] = 262,
	["k23"] = 263,
	["k24"] = 264,
	["k25"] = 265,
	["k26"] = 266,
	["k27"] = 267,
	["k28"] = 268,
	["k29"] = 269,
	["k30"] = 270,
	["k31"] = 271,
	["k32"] = 272,
	["k33"] = 273,
	["k34"] = 274,
	["k35"] = 275,
	["k36"] = 276,
	["k37"] = 277,
	["k38"] = 278,
	["k39"] = 279,
	["k40"] = 280,
	["k41"] = 281,
	["k42"] = 282,
	["k43"] = 283,
	["k44"] = 284,
	["k45"] = 285,
	["k46"] = 286,
	["k47"] = 287,
	["k48"] = 288,
	["k49"] = 289,
	["k50"] = 290,
	["k51"] = 291,
	["k52"] = 292,
	["k53"] = 293,
	["k54"] = 294,
	["k55"] = 295,
	["k56"] = 296,
	["k57"] = 297,
	["k58"] = 298,
	["k59"] = 299,
	[1] = "v0",
	[2] = "v1",
	[3] = "v2",
	[4] = "v3",
	[5] = "v4",
	[6] = "v5",
	[7] = "v6",
	[8] = "v7",
	[9] = "v8",
	[10] = "v9",
	[11] = "v10",
	[12] = "v11",
	[13] = "v12",
	[14] = "v13",
	[15] = "v14",
	[16] = "v15",
	[17] = "v16",
	[18] = "v17",
	[19] = "v18",
	[20] = "v19",
	[21] = "v20",
	[22] = "v21",
	[23] = "v22",
	[24] = "v23",
	[25] = "v24",
	[26] = "v25",
	[27] = "v26",
	[28] = "v27",
	[29] = "v28",
	[30] = "v29",
	[31] = "v30",
	[32] = "v31",
	[33] = "v32",
	[34] = "v33",
	[35] = "v34",
	[36] = "v35",
	[37] = "v36",
	[38] = "v37",
	[39] = "v38",
	[40] = "v39",
	[41] = "v40",
	[42] = "v41",
	[43] = "v42",
	[44] = "v43",
	[45] = "v44",
	[1] = "v45",
	[2] = "v46",
	[3] = "v47",
	[4] = "v48",
	[5] = "v49",
	[6] = "v50",
	[7] = "v51",
	[8] = "v52",
	[9] = "v53",
	[10] = "v54",
	[11] = "v55",
	[12] = "v56",
	[13] = "v57",
	[14] = "v58",
	[15] = "v59",
	[1.5] = true, [true] = "b", x = { 1, 2, 3 },
}
List = {
	{ ["id"] = 1, ["at"] = 1760000000, ["zone"] = "Duskwood", ["x"] = 62.29, ["note"] = "a note beyond fourteen bytes \"0\"\n" }, -- [1]
	{ ["id"] = 2, ["at"] = 1760000001, ["zone"] = "Duskwood", ["x"] = 74.18, ["note"] = "a note beyond fourteen bytes \"1\"\n" }, -- [2]
	{ ["id"] = 3, ["at"] = 1760000002, ["zone"] = "Duskwood", ["x"] = 79.52, ["note"] = "a note beyond fourteen bytes \"2\"\n" }, -- [3]
	{ ["id"] = 4, ["at"] = 1760000003, ["zone"] = "Duskwood", ["x"] = 94.25, ["note"] = "a note beyond fourteen bytes \"3\"\n" }, -- [4]
	{ ["id"] = 5, ["at"] = 1760000004, ["zone"] = "Duskwood", ["x"] = 73.99, ["note"] = "a note beyond fourteen bytes \"4\"\n" }, -- [5]
	{ ["id"] = 6, ["at"] = 1760000005, ["zone"] = "Duskwood", ["x"] = 92.23, ["note"] = "a note beyond fourteen bytes \"5\"\n" }, -- [6]
	{ ["id"] = 7, ["at"] = 1760000006, ["zone"] = "Duskwood", ["x"] = 2.90, ["note"] = "a note beyond fourteen bytes \"6\"\n" }, -- [7]
	{ ["id"] = 8, ["at"] = 1760000007, ["zone"] = "Duskwood", ["x"] = 46.56, ["note"] = "a note beyond fourteen bytes \"7\"\n" }, -- [8]
	{ ["id"] = 9, ["at"] = 1760000008, ["zone"] = "Duskwood", ["x"] = 94.34, ["note"] = "a note beyond fourteen bytes \"8\"\n" }, -- [9]
	{ ["id"] = 10, ["at"] = 1760000009, ["zone"] = "Duskwood", ["x"] = 64.90, ["note"] = "a note beyond fourteen bytes \"9\"\n" }, -- [10]
	{ ["id"] = 11, ["at"] = 1760000010, ["zone"] = "Duskwood", ["x"] = 90.09, ["note"] = "a note beyond fourteen bytes \"10\"\n" }, -- [11]
	{ ["id"] = 12, ["at"] = 1760000011, ["zone"] = "Duskwood", ["x"] = 11.32, ["note"] = "a note beyond fourteen bytes \"11\"\n" }, -- [12]
	{ ["id"] = 13, ["at"] = 1760000012, ["zone"] = "Duskwood", ["x"] = 46.91, ["note"] = "a note beyond fourteen bytes \"12\"\n" }, -- [13]
	{ ["id"] = 14, ["at"] = 1760000013, ["zone"] = "Duskwood", ["x"] = 24.66, ["note"] = "a note beyond fourteen bytes \"13\"\n" }, -- [14]
	{ ["id"] = 15, ["at"] = 1760000014, ["zone"] = "Duskwood", ["x"] = 54.38, ["note"] = "a note beyond fourteen bytes \"14\"\n" }, -- [15]
	{ ["id"] = 16, ["at"] = 1760000015, ["zone"] = "Duskwood", ["x"] = 57.39, ["note"] = "a note beyond fourteen bytes \"15\"\n" }, -- [16]
	{ ["id"] = 17, ["at"] = 1760000016, ["zone"] = "Duskwood", ["x"] = 1.31, ["note"] = "a note beyond fourteen bytes \"16\"\n" }, -- [17]
	{ ["id"] = 18, ["at"] = 1760000017, ["zone"] = "Duskwood", ["x"] = 21.67, ["note"] = "a note beyond fourteen bytes \"17\"\n" }, -- [18]
	{ ["id"] = 19, ["at"] = 1760000018, ["zone"] = "Duskwood", ["x"] = 27.95, ["note"] = "a note beyond fourteen bytes \"18\"\n" }, -- [19]
	{ ["id"] = 20, ["at"] = 1760000019, ["zone"] = "Duskwood", ["x"] = 91.63, ["note"] = "a note beyond fourteen bytes \"19\"\n" }, -- [20]
	{ ["id"] = 21, ["at"] = 1760000020, ["zone"] = "Duskwood", ["x"] = 76.57, ["note"] = "a note beyond fourteen bytes \"20\"\n" }, -- [21]
	{ ["id"] = 22, ["at"] = 1760000021, ["zone"] = "Duskwood", ["x"] = 15.96, ["note"] = "a note beyond fourteen bytes \"21\"\n" }, -- [22]
	{ ["id"] = 23, ["at"] = 1760000022, ["zone"] = "Duskwood", ["x"] = 79.71, ["note"] = "a note beyond fourteen bytes \"22\"\n" }, -- [23]
	{ ["id"] = 24, ["at"] = 1760000023, ["zone"] = "Duskwood", ["x"] = 13.88, ["note"] = "a note beyond fourteen bytes \"23\"\n" }, -- [24]
	{ ["id"] = 25, ["at"] = 1760000024, ["zone"] = "Duskwood", ["x"] = 61.75, ["note"] = "a note beyond fourteen bytes \"24\"\n" }, -- [25]
	{ ["id"] = 26, ["at"] = 1760000025, ["zone"] = "Duskwood", ["x"] = 12.67, ["note"] = "a note beyond fourteen bytes \"25\"\n" }, -- [26]
	{ ["id"] = 27, ["at"] = 1760000026, ["zone"] = "Duskwood", ["x"] = 0.18, ["note"] = "a note beyond fourteen bytes \"26\"\n" }, -- [27]
	{ ["id"] = 28, ["at"] = 1760000027, ["zone"] = "Duskwood", ["x"] = 87.14, ["note"] = "a note beyond fourteen bytes \"27\"\n" }, -- [28]
	{ ["id"] = 29, ["at"] = 1760000028, ["zone"] = "Duskwood", ["x"] = 20.95, ["note"] = "a note beyond fourteen bytes \"28\"\n" }, -- [29]
	{ ["id"] = 30, ["at"] = 1760000029, ["zone"] = "Duskwood", ["x"] = 21.55, ["note"] = "a note beyond fourteen bytes \"29\"\n" }, -- [30]
	{ ["id"] = 31, ["at"] = 1760000030, ["zone"] = "Duskwood", ["x"] = 98.24, ["note"] = "a note beyond fourteen bytes \"30\"\n" }, -- [31]
	{ ["id"] = 32, ["at"] = 1760000031, ["zone"] = "Duskwood", ["x"] = 87.24, ["note"] = "a note beyond fourteen bytes \"31\"\n" }, -- [32]
	{ ["id"] = 33, ["at"] = 1760000032, ["zone"] = "Duskwood", ["x"] = 28.93, ["note"] = "a note beyond fourteen bytes \"32\"\n" }, -- [33]
	{ ["id"] = 34, ["at"] = 1760000033, ["zone"] = "Duskwood", ["x"] = 96.15, ["note"] = "a note beyond fourteen bytes \"33\"\n" }, -- [34]
	{ ["id"] = 35, ["at"] = 1760000034, ["zone"] = "Duskwood", ["x"] = 53.92, ["note"] = "a note beyond fourteen bytes \"34\"\n" }, -- [35]
	{ ["id"] = 36, ["at"] = 1760000035, ["zone"] = "Duskwood", ["x"] = 67.78, ["note"] = "a note beyond fourteen bytes \"35\"\n" }, -- [36]
	{ ["id"] = 37, ["at"] = 1760000036, ["zone"] = "Duskwood", ["x"] = 20.48, ["note"] = "a note beyond fourteen bytes \"36\"\n" }, -- [37]
	{ ["id"] = 38, ["at"] = 1760000037, ["zone"] = "Duskwood", ["x"] = 94.10, ["note"] = "a note beyond fourteen bytes \"37\"\n" }, -- [38]
	{ ["id"] = 39, ["at"] = 1760000038, ["zone"] = "Duskwood", ["x"] = 69.06, ["note"] = "a note beyond fourteen bytes \"38\"\n" }, -- [39]
	{ ["id"] = 40, ["at"] = 1760000039, ["zone"] = "Duskwood", ["x"] = 96.66, ["note"] = "a note beyond fourteen bytes \"39\"\n" }, -- [40]
	{ ["id"] = 41, ["at"] = 1760000040, ["zone"] = "Duskwood", ["x"] = 89.37, ["note"] = "a note beyond fourteen bytes \"40\"\n" }, -- [41]
	{ ["id"] = 42, ["at"] = 1760000041, ["zone"] = "Duskwood", ["x"] = 29.88, ["note"] = "a note beyond fourteen bytes \"41\"\n" }, -- [42]
	{ ["id"] = 43, ["at"] = 1760000042, ["zone"] = "Duskwood", ["x"] = 36.12, ["note"] = "a note beyond fourteen bytes \"42\"\n" }, -- [43]
	{ ["id"] = 44, ["at"] = 1760000043, ["zone"] = "Duskwood", ["x"] = 16.60, ["note"] = "a note beyond fourteen bytes \"43\"\n" }, -- [44]
	{ ["id"] = 45, ["at"] = 1760000044, ["zone"] = "Duskwood", ["x"] = 14.57, ["note"] = "a note beyond fourteen bytes \"44\"\n" }, -- [45]
	{ ["id"] = 46, ["at"] = 1760000045, ["zone"] = "Duskwood", ["x"] = 6.51, ["note"] = "a note beyond fourteen bytes \"45\"\n" }, -- [46]
	{ ["id"] = 47, ["at"] = 1760000046, ["zone"] = "Duskwood", ["x"] = 30.14, ["note"] = "a note beyond fourteen bytes \"46\"\n" }, -- [47]
	{ ["id"] = 48, ["at"] = 1760000047, ["zone"] = "Duskwood", ["x"] = 60.31, ["note"] = "a note beyond fourteen bytes \"47\"\n" }, -- [48]
	{ ["id"] = 49, ["at"] = 1760000048, ["zone"] = "Duskwood", ["x"] = 0.34, ["note"] = "a note beyond fourteen bytes \"48\"\n" }, -- [49]
	{ ["id"] = 50, ["at"] = 1760000049, ["zone"] = "Duskwood", ["x"] = 67.79, ["note"] = "a note beyond fourteen bytes \"49\"\n" }, -- [50]
	{ ["id"] = 51, ["at"] = 1760000050, ["zone"] = "Duskwood", ["x"] = 33.79, ["note"] = "a note beyond fourteen bytes \"50\"\n" }, -- [51]
	{ ["id"] = 52, ["at"] = 1760000051, ["zone"] = "Duskwood", ["x"] = 31.00, ["note"] = "a note beyond fourteen bytes \"51\"\n" }, -- [52]
	{ ["id"] = 53, ["at"] = 1760000052, ["zone"] = "Duskwood", ["x"] = 81.85, ["note"] = "a note beyond fourteen bytes \"52\"\n" }, -- [53]
	{ ["id"] = 54, ["at"] = 1760000053, ["zone"] = "Duskwood", ["x"] = 48.07, ["note"] = "a note beyond fourteen bytes \"53\"\n" }, -- [54]
	{ ["id"] = 55, ["at"] = 1760000054, ["zone"] = "Duskwood", ["x"] = 31.58, ["note"] = "a note beyond fourteen bytes \"54\"\n" }, -- [55]
	{ ["id"] = 56, ["at"] = 1760000055, ["zone"] = "Duskwood", ["x"] = 48.12, ["note"] = "a note beyond fourteen bytes \"55\"\n" }, -- [56]
	{ ["id"] = 57, ["at"] = 1760000056, ["zone"] = "Duskwood", ["x"] = 70.47, ["note"] = "a note beyond fourteen bytes \"56\"\n" }, -- [57]
	{ ["id"] = 58, ["at"] = 1760000057, ["zone"] = "Duskwood", ["x"] = 5.70, ["note"] = "a note beyond fourteen bytes \"57\"\n" }, -- [58]
	{ ["id"] = 59, ["at"] = 1760000058, ["zone"] = "Duskwood", ["x"] = 97.51, ["note"] = "a note beyond fourteen bytes \"58\"\n" }, -- [59]
	{ ["id"] = 60, ["at"] = 1760000059, ["zone"] = "Duskwood", ["x"] = 2.29, ["note"] = "a note beyond fourteen bytes \"59\"\n" }, -- [60]
	{ ["id"] = 61, ["at"] = 1760000060, ["zone"] = "Duskwood", ["x"] = 74.98, ["note"] = "a note beyond fourteen bytes \"60\"\n" }, -- [61]
	{ ["id"] = 62, ["at"] = 1760000061, ["zone"] = "Duskwood", ["x"] = 84.49, ["note"] = "a note beyond fourteen bytes \"61\"\n" }, -- [62]
	{ ["id"] = 63, ["at"] = 1760000062, ["zone"] = "Duskwood", ["x"] = 1.81, ["note"] = "a note beyond fourteen bytes \"62\"\n" }, -- [63]
	{ ["id"] = 64, ["at"] = 1760000063, ["zone"] = "Duskwood", ["x"] = 78.77, ["note"] = "a note beyond fourteen bytes \"63\"\n" }, -- [64]
	{ ["id"] = 65, ["at"] = 1760000064, ["zone"] = "Duskwood", ["x"] = 36.62, ["note"] = "a note beyond fourteen bytes \"64\"\n" }, -- [65]
	{ ["id"] = 66, ["at"] = 1760000065, ["zone"] = "Duskwood", ["x"] = 57.85, ["note"] = "a note beyond fourteen bytes \"65\"\n" }, -- [66]
	{ ["id"] = 67, ["at"] = 1760000066, ["zone"] = "Duskwood", ["x"] = 0.91, ["note"] = "a note beyond fourteen bytes \"66\"\n" }, -- [67]
	{ ["id"] = 68, ["at"] = 1760000067, ["zone"] = "Duskwood", ["x"] = 4.67, ["note"] = "a note beyond fourteen bytes \"67\"\n" }, -- [68]
	{ ["id"] = 69, ["at"] = 1760000068, ["zone"] = "Duskwood", ["x"] = 18.09, ["note"] = "a note beyond fourteen bytes \"68\"\n" }, -- [69]
	{ ["id"] = 70, ["at"] = 1760000069, ["zone"] = "Duskwood", ["x"] = 95.52, ["note"] = "a note beyond fourteen bytes \"69\"\n" }, -- [70]
	{ ["id"] = 71, ["at"] = 1760000070, ["zone"] = "Duskwood", ["x"] = 19.65, ["note"] = "a note beyond fourteen bytes \"70\"\n" }, -- [71]
	{ ["id"] = 72, ["at"] = 1760000071, ["zone"] = "Duskwood", ["x"] = 75.57, ["note"] = "a note beyond fourteen bytes \"71\"\n" }, -- [72]
	{ ["id"] = 73, ["at"] = 1760000072, ["zone"] = "Duskwood", ["x"] = 92.97, ["note"] = "a note beyond fourteen bytes \"72\"\n" }, -- [73]
	{ ["id"] = 74, ["at"] = 1760000073, ["zone"] = "Duskwood", ["x"] = 94.20, ["note"] = "a note beyond fourteen bytes \"73\"\n" }, -- [74]
	{ ["id"] = 75, ["at"] = 1760000074, ["zone"] = "Duskwood", ["x"] = 34.44, ["note"] = "a note beyond fourteen bytes \"74\"\n" }, -- [75]
	{ ["id"] = 76, ["at"] = 1760000075, ["zone"] = "Duskwood", ["x"] = 35.48, ["note"] = "a note beyond fourteen bytes \"75\"\n" }, -- [76]
	{ ["id"] = 77, ["at"] = 1760000076, ["zone"] = "Duskwood", ["x"] = 52.47, ["note"] = "a note beyond fourteen bytes \"76\"\n" }, -- [77]
	{ ["id"] = 78, ["at"] = 1760000077, ["zone"] = "Duskwood", ["x"] = 77.56, ["note"] = "a note beyond fourteen bytes \"77\"\n" }, -- [78]
	{ ["id"] = 79, ["at"] = 1760000078, ["zone"] = "Duskwood", ["x"] = 10.81, ["note"] = "a note beyond fourteen bytes \"78\"\n" }, -- [79]
	{ ["id"] = 80, ["at"] = 1760000079, ["zone"] = "Duskwood", ["x"] = 74.84, ["note"] = "a note beyond fourteen bytes \"79\"\n" }, -- [80]
	{ ["id"] = 81, ["at"] = 1760000080, ["zone"] = "Duskwood", ["x"] = 79.72, ["note"] = "a note beyond fourteen bytes \"80\"\n" }, -- [81]
	{ ["id"] = 82, ["at"] = 1760000081, ["zone"] = "Duskwood", ["x"] = 85.97, ["note"] = "a note beyond fourteen bytes \"81\"\n" }, -- [82]
	{ ["id"] = 83, ["at"] = 1760000082, ["zone"] = "Duskwood", ["x"] = 3.66, ["note"] = "a note beyond fourteen bytes \"82\"\n" }, -- [83]
	{ ["id"] = 84, ["at"] = 1760000083, ["zone"] = "Duskwood", ["x"] = 94.58, ["note"] = "a note beyond fourteen bytes \"83\"\n" }, -- [84]
	{ ["id"] = 85, ["at"] = 1760000084, ["zone"] = "Duskwood", ["x"] = 9.12, ["note"] = "a note beyond fourteen bytes \"84\"\n" }, -- [85]
	{ ["id"] = 86, ["at"] = 1760000085, ["zone"] = "Duskwood", ["x"] = 34.07, ["note"] = "a note beyond fourteen bytes \"85\"\n" }, -- [86]
	{ ["id"] = 87, ["at"] = 1760000086, ["zone"] = "Duskwood", ["x"] = 61.08, ["note"] = "a note beyond fourteen bytes \"86\"\n" }, -- [87]
	{ ["id"] = 88, ["at"] = 1760000087, ["zone"] = "Duskwood", ["x"] = 91.81, ["note"] = "a note beyond fourteen bytes \"87\"\n" }, -- [88]
	{ ["id"] = 89, ["at"] = 1760000088, ["zone"] = "Duskwood", ["x"] = 34.00, ["note"] = "a note beyond fourteen bytes \"88\"\n" }, -- [89]
	{ ["id"] = 90, ["at"] = 1760000089, ["zone"] = "Duskwood", ["x"] = 92.42, ["note"] = "a note beyond fourteen bytes \"89\"\n" }, -- [90]
	{ ["id"] = 91, ["at"] = 1760000090, ["zone"] = "Duskwood", ["x"] = 54.51, ["note"] = "a note beyond fourteen bytes \"90\"\n" }, -- [91]
	{ ["id"] = 92, ["at"] = 1760000091, ["zone"] = "Duskwood", ["x"] = 31.25, ["note"] = "a note beyond fourteen bytes \"91\"\n" }, -- [92]
	{ ["id"] = 93, ["at"] = 1760000092, ["zone"] = "Duskwood", ["x"] = 31.68, ["note"] = "a note beyond fourteen bytes \"92\"\n" }, -- [93]
	{ ["id"] = 94, ["at"] = 1760000093, ["zone"] = "Duskwood", ["x"] = 17.75, ["note"] = "a note beyond fourteen bytes \"93\"\n" }, -- [94]
	{ ["id"] = 95, ["at"] = 1760000094, ["zone"] = "Duskwood", ["x"] = 7.82, ["note"] = "a note beyond fourteen bytes \"94\"\n" }, -- [95]
	{ ["id"] = 96, ["at"] = 1760000095, ["zone"] = "Duskwood", ["x"] = 14.89, ["note"] = "a note beyond fourteen bytes \"95\"\n" }, -- [96]
	{ ["id"] = 97, ["at"] = 1760000096, ["zone"] = "Duskwood", ["x"] = 68.92, ["note"] = "a note beyond fourteen bytes \"96\"\n" }, -- [97]
	{ ["id"] = 98, ["at"] = 1760000097, ["zone"] = "Duskwood", ["x"] = 99.67, ["note"] = "a note beyond fourteen bytes \"97\"\n" }, -- [98]
	{ ["id"] = 99, ["at"] = 1760000098, ["zone"] = "Duskwood", ["x"] = 16.15, ["note"] = "a note beyond fourteen bytes \"98\"\n" }, -- [99]
	{ ["id"] = 100, ["at"] = 1760000099, ["zone"] = "Duskwood", ["x"] = 4.86, ["note"] = "a note beyond fourteen bytes \"99\"\n" }, -- [100]
	{ ["id"] = 101, ["at"] = 1760000100, ["zone"] = "Duskwood", ["x"] = 98.67, ["note"] = "a note beyond fourteen bytes \"100\"\n" }, -- [101]
	{ ["id"] = 102, ["at"] = 1760000101, ["zone"] = "Duskwood", ["x"] = 53.35, ["note"] = "a note beyond fourteen bytes \"101\"\n" }, -- [102]
	{ ["id"] = 103, ["at"] = 1760000102, ["zone"] = "Duskwood", ["x"] = 40.59, ["note"] = "a note beyond fourteen bytes \"102\"\n" }, -- [103]
	{ ["id"] = 104, ["at"] = 1760000103, ["zone"] = "Duskwood", ["x"] = 23.73, ["note"] = "a note beyond fourteen bytes \"103\"\n" }, -- [104]
	{ ["id"] = 105, ["at"] = 1760000104, ["zone"] = "Duskwood", ["x"] = 59.40, ["note"] = "a note beyond fourteen bytes \"104\"\n" }, -- [105]
	{ ["id"] = 106, ["at"] = 1760000105, ["zone"] = "Duskwood", ["x"] = 82.63, ["note"] = "a note beyond fourteen bytes \"105\"\n" }, -- [106]
	{ ["id"] = 107, ["at"] = 1760000106, ["zone"] = "Duskwood", ["x"] = 45.57, ["note"] = "a note beyond fourteen bytes \"106\"\n" }, -- [107]
	{ ["id"] = 108, ["at"] = 1760000107, ["zone"] = "Duskwood", ["x"] = 42.18, ["note"] = "a note beyond fourteen bytes \"107\"\n" }, -- [108]
	{ ["id"] = 109, ["at"] = 1760000108, ["zone"] = "Duskwood", ["x"] = 5.57, ["note"] = "a note beyond fourteen bytes \"108\"\n" }, -- [109]
	{ ["id"] = 110, ["at"] = 1760000109, ["zone"] = "Duskwood", ["x"] = 91.61, ["note"] = "a note beyond fourteen bytes \"109\"\n" }, -- [110]
	{ ["id"] = 111, ["at"] = 1760000110, ["zone"] = "Duskwood", ["x"] = 3.27, ["note"] = "a note beyond fourteen bytes \"110\"\n" }, -- [111]
	{ ["id"] = 112, ["at"] = 1760000111, ["zone"] = "Duskwood", ["x"] = 49.36, ["note"] = "a note beyond fourteen bytes \"111\"\n" }, -- [112]
	{ ["id"] = 113, ["at"] = 1760000112, ["zone"] = "Duskwood", ["x"] = 83.84, ["note"] = "a note beyond fourteen bytes \"112\"\n" }, -- [113]
	{ ["id"] = 114, ["at"] = 1760000113, ["zone"] = "Duskwood", ["x"] = 13.06, ["note"] = "a note beyond fourteen bytes \"113\"\n" }, -- [114]
	{ ["id"] = 115, ["at"] = 1760000114, ["zone"] = "Duskwood", ["x"] = 73.17, ["note"] = "a note beyond fourteen bytes \"114\"\n" }, -- [115]
	{ ["id"] = 116, ["at"] = 1760000115, ["zone"] = "Duskwood", ["x"] = 94.98, ["note"] = "a note beyond fourteen bytes \"115\"\n" }, -- [116]
	{ ["id"] = 117, ["at"] = 1760000116, ["zone"] = "Duskwood", ["x"] = 63.04, ["note"] = "a note beyond fourteen bytes \"116\"\n" }, -- [117]
	{ ["id"] = 118, ["at"] = 1760000117, ["zone"] = "Duskwood", ["x"] = 78.80, ["note"] = "a note beyond fourteen bytes \"117\"\n" }, -- [118]
	{ ["id"] = 119, ["at"] = 1760000118, ["zone"] = "Duskwood", ["x"] = 10.66, ["note"] = "a note beyond fourteen bytes \"118\"\n" }, -- [119]
	{ ["id"] = 120, ["at"] = 1760000119, ["zone"] = "Duskwood", ["x"] = 43.46, ["note"] = "a note beyond fourteen bytes \"119\"\n" }, -- [120]
	{ ["id"] = 121, ["at"] = 1760000120, ["zone"] = "Duskwood", ["x"] = 14.92, ["note"] = "a note beyond fourteen bytes \"120\"\n" }, -- [121]
	{ ["id"] = 122, ["at"] = 1760000121, ["zone"] = "Duskwood", ["x"] = 84.47, ["note"] = "a note beyond fourteen bytes \"121\"\n" }, -- [122]
	{ ["id"] = 123, ["at"] = 1760000122, ["zone"] = "Duskwood", ["x"] = 29.48, ["note"] = "a note beyond fourteen bytes \"122\"\n" }, -- [123]
	{ ["id"] = 124, ["at"] = 1760000123, ["zone"] = "Duskwood", ["x"] = 45.32, ["note"] = "a note beyond fourteen bytes \"123\"\n" }, -- [124]
	{ ["id"] = 125, ["at"] = 1760000124, ["zone"] = "Duskwood", ["x"] = 99.93, ["note"] = "a note beyond fourteen bytes \"124\"\n" }, -- [125]
	{ ["id"] = 126, ["at"] = 1760000125, ["zone"] = "Duskwood", ["x"] = 85.23, ["note"] = "a note beyond fourteen bytes \"125\"\n" }, -- [126]
	{ ["id"] = 127, ["at"] = 1760000126, ["zone"] = "Duskwood", ["x"] = 97.60, ["note"] = "a note beyond fourteen bytes \"126\"\n" }, -- [127]
	{ ["id"] = 128, ["at"] = 1760000127, ["zone"] = "Duskwood", ["x"] = 45.35, ["note"] = "a note beyond fourteen bytes \"127\"\n" }, -- [128]
	{ ["id"] = 129, ["at"] = 1760000128, ["zone"] = "Duskwood", ["x"] = 48.82, ["note"] = "a note beyond fourteen bytes \"128\"\n" }, -- [129]
	{ ["id"] = 130, ["at"] = 1760000129, ["zone"] = "Duskwood", ["x"] = 72.95, ["note"] = "a note beyond fourteen bytes \"129\"\n" }, -- [130]
	{ ["id"] = 131, ["at"] = 1760000130, ["zone"] = "Duskwood", ["x"] = 47.90, ["note"] = "a note beyond fourteen bytes \"130\"\n" }, -- [131]
	{ ["id"] = 132, ["at"] = 1760000131, ["zone"] = "Duskwood", ["x"] = 29.10, ["note"] = "a note beyond fourteen bytes \"131\"\n" }, -- [132]
	{ ["id"] = 133, ["at"] = 1760000132, ["zone"] = "Duskwood", ["x"] = 40.38, ["note"] = "a note beyond fourteen bytes \"132\"\n" }, -- [133]
	{ ["id"] = 134, ["at"] = 1760000133, ["zone"] = "Duskwood", ["x"] = 14.65, ["note"] = "a note beyond fourteen bytes \"133\"\n" }, -- [134]
	{ ["id"] = 135, ["at"] = 1760000134, ["zone"] = "Duskwood", ["x"] = 37.70, ["note"] = "a note beyond fourteen bytes \"134\"\n" }, -- [135]
	{ ["id"] = 136, ["at"] = 1760000135, ["zone"] = "Duskwood", ["x"] = 98.84, ["note"] = "a note beyond fourteen bytes \"135\"\n" }, -- [136]
	{ ["id"] = 137, ["at"] = 1760000136, ["zone"] = "Duskwood", ["x"] = 95.98, ["note"] = "a note beyond fourteen bytes \"136\"\n" }, -- [137]
	{ ["id"] = 138, ["at"] = 1760000137, ["zone"] = "Duskwood", ["x"] = 62.70, ["note"] = "a note beyond fourteen bytes \"137\"\n" }, -- [138]
	{ ["id"] = 139, ["at"] = 1760000138, ["zone"] = "Duskwood", ["x"] = 49.93, ["note"] = "a note beyond fourteen bytes \"138\"\n" }, -- [139]
	{ ["id"] = 140, ["at"] = 1760000139, ["zone"] = "Duskwood", ["x"] = 33.85, ["note"] = "a note beyond fourteen bytes \"139\"\n" }, -- [140]
	{ ["id"] = 141, ["at"] = 1760000140, ["zone"] = "Duskwood", ["x"] = 8.91, ["note"] = "a note beyond fourteen bytes \"140\"\n" }, -- [141]
	{ ["id"] = 142, ["at"] = 1760000141, ["zone"] = "Duskwood", ["x"] = 27.23, ["note"] = "a note beyond fourteen bytes \"141\"\n" }, -- [142]
	{ ["id"] = 143, ["at"] = 1760000142, ["zone"] = "Duskwood", ["x"] = 78.20, ["note"] = "a note beyond fourteen bytes \"142\"\n" }, -- [143]
	{ ["id"] = 144, ["at"] = 1760000143, ["zone"] = "Duskwood", ["x"] = 86.74, ["note"] = "a note beyond fourteen bytes \"143\"\n" }, -- [144]
	{ ["id"] = 145, ["at"] = 1760000144, ["zone"] = "Duskwood", ["x"] = 36.13, ["note"] = "a note beyond fourteen bytes \"144\"\n" }, -- [145]
	{ ["id"] = 146, ["at"] = 1760000145, ["zone"] = "Duskwood", ["x"] = 78.60, ["note"] = "a note beyond fourteen bytes \"145\"\n" }, -- [146]
	{ ["id"] = 147, ["at"] = 1760000146, ["zone"] = "Duskwood", ["x"] = 77.49, ["note"] = "a note beyond fourteen bytes \"146\"\n" }, -- [147]
	{ ["id"] = 148, ["at"] = 1760000147, ["zone"] = "Duskwood", ["x"] = 69.46, ["note"] = "a note beyond fourteen bytes \"147\"\n" }, -- [148]
	{ ["id"] = 149, ["at"] = 1760000148, ["zone"] = "Duskwood", ["x"] = 66.40, ["note"] = "a note beyond fourteen bytes \"148\"\n" }, -- [149]
	{ ["id"] = 150, ["at"] = 1760000149, ["zone"] = "Duskwood", ["x"] = 75.96, ["note"] = "a note beyond fourteen bytes \"149\"\n" }, -- [150]
	{ ["id"] = 151, ["at"] = 1760000150, ["zone"] = "Duskwood", ["x"] = 36.34, ["note"] = "a note beyond fourteen bytes \"150\"\n" }, -- [151]
	{ ["id"] = 152, ["at"] = 1760000151, ["zone"] = "Duskwood", ["x"] = 70.45, ["note"] = "a note beyond fourteen bytes \"151\"\n" }, -- [152]
	{ ["id"] = 153, ["at"] = 1760000152, ["zone"] = "Duskwood", ["x"] = 28.09, ["note"] = "a note beyond fourteen bytes \"152\"\n" }, -- [153]
	{ ["id"] = 154, ["at"] = 1760000153, ["zone"] = "Duskwood", ["x"] = 48.57, ["note"] = "a note beyond fourteen bytes \"153\"\n" }, -- [154]
	{ ["id"] = 155, ["at"] = 1760000154, ["zone"] = "Duskwood", ["x"] = 76.97, ["note"] = "a note beyond fourteen bytes \"154\"\n" }, -- [155]
	{ ["id"] = 156, ["at"] = 1760000155, ["zone"] = "Duskwood", ["x"] = 69.09, ["note"] = "a note beyond fourteen bytes \"155\"\n" }, -- [156]
	{ ["id"] = 157, ["at"] = 1760000156, ["zone"] = "Duskwood", ["x"] = 29.39, ["note"] = "a note beyond fourteen bytes \"156\"\n" }, -- [157]
	{ ["id"] = 158, ["at"] = 1760000157, ["zone"] = "Duskwood", ["x"] = 94.55, ["note"] = "a note beyond fourteen bytes \"157\"\n" }, -- [158]
	{ ["id"] = 159, ["at"] = 1760000158, ["zone"] = "Duskwood", ["x"] = 64.97, ["note"] = "a note beyond fourteen bytes \"158\"\n" }, -- [159]
	{ ["id"] = 160, ["at"] = 1760000159, ["zone"] = "Duskwood", ["x"] = 58.07, ["note"] = "a note beyond fourteen bytes \"159\"\n" }, -- [160]
	{ ["id"] = 161, ["at"] = 1760000160, ["zone"] = "Duskwood", ["x"] = 1.16, ["note"] = "a note beyond fourteen bytes \"160\"\n" }, -- [161]
	{ ["id"] = 162, ["at"] = 1760000161, ["zone"] = "Duskwood", ["x"] = 54.70, ["note"] = "a note beyond fourteen bytes \"161\"\n" }, -- [162]
	{ ["id"] = 163, ["at"] = 1760000162, ["zone"] = "Duskwood", ["x"] = 25.07, ["note"] = "a note beyond fourteen bytes \"162\"\n" }, -- [163]
	{ ["id"] = 164, ["at"] = 1760000163, ["zone"] = "Duskwood", ["x"] = 67.16, ["note"] = "a note beyond fourteen bytes \"163\"\n" }, -- [164]
	{ ["id"] = 165, ["at"] = 1760000164, ["zone"] = "Duskwood", ["x"] = 46.29, ["note"] = "a note beyond fourteen bytes \"164\"\n" }, -- [165]
	{ ["id"] = 166, ["at"] = 1760000165, ["zone"] = "Duskwood", ["x"] = 81.67, ["note"] = "a note beyond fourteen bytes \"165\"\n" }, -- [166]
	{ ["id"] = 167, ["at"] = 1760000166, ["zone"] = "Duskwood", ["x"] = 64.74, ["note"] = "a note beyond fourteen bytes \"166\"\n" }, -- [167]
	{ ["id"] = 168, ["at"] = 1760000167, ["zone"] = "Duskwood", ["x"] = 79.76, ["note"] = "a note beyond fourteen bytes \"167\"\n" }, -- [168]
	{ ["id"] = 169, ["at"] = 1760000168, ["zone"] = "Duskwood", ["x"] = 34.79, ["note"] = "a note beyond fourteen bytes \"168\"\n" }, -- [169]
	{ ["id"] = 170, ["at"] = 1760000169, ["zone"] = "Duskwood", ["x"] = 64.41, ["note"] = "a note beyond fourteen bytes \"169\"\n" }, -- [170]
	{ ["id"] = 171, ["at"] = 1760000170, ["zone"] = "Duskwood", ["x"] = 73.78, ["note"] = "a note beyond fourteen bytes \"170\"\n" }, -- [171]
	{ ["id"] = 172, ["at"] = 1760000171, ["zone"] = "Duskwood", ["x"] = 82.82, ["note"] = "a note beyond fourteen bytes \"171\"\n" }, -- [172]
	{ ["id"] = 173, ["at"] = 1760000172, ["zone"] = "Duskwood", ["x"] = 35.00, ["note"] = "a note beyond fourteen bytes \"172\"\n" }, -- [173]
	{ ["id"] = 174, ["at"] = 1760000173, ["zone"] = "Duskwood", ["x"] = 84.29, ["note"] = "a note beyond fourteen bytes \"173\"\n" }, -- [174]
	{ ["id"] = 175, ["at"] = 1760000174, ["zone"] = "Duskwood", ["x"] = 86.99, ["note"] = "a note beyond fourteen bytes \"174\"\n" }, -- [175]
	{ ["id"] = 176, ["at"] = 1760000175, ["zone"] = "Duskwood", ["x"] = 68.83, ["note"] = "a note beyond fourteen bytes \"175\"\n" }, -- [176]
	{ ["id"] = 177, ["at"] = 1760000176, ["zone"] = "Duskwood", ["x"] = 97.61, ["note"] = "a note beyond fourteen bytes \"176\"\n" }, -- [177]
	{ ["id"] = 178, ["at"] = 1760000177, ["zone"] = "Duskwood", ["x"] = 95.65, ["note"] = "a note beyond fourteen bytes \"177\"\n" }, -- [178]
	{ ["id"] = 179, ["at"] = 1760000178, ["zone"] = "Duskwood", ["x"] = 51.81, ["note"] = "a note beyond fourteen bytes \"178\"\n" }, -- [179]
	{ ["id"] = 180, ["at"] = 1760000179, ["zone"] = "Duskwood", ["x"] = 52.93, ["note"] = "a note beyond fourteen bytes \"179\"\n" }, -- [180]
	{ ["id"] = 181, ["at"] = 1760000180, ["zone"] = "Duskwood", ["x"] = 16.62, ["note"] = "a note beyond fourteen bytes \"180\"\n" }, -- [181]
	{ ["id"] = 182, ["at"] = 1760000181, ["zone"] = "Duskwood", ["x"] = 83.66, ["note"] = "a note beyond fourteen bytes \"181\"\n" }, -- [182]
	{ ["id"] = 183, ["at"] = 1760000182, ["zone"] = "Duskwood", ["x"] = 93.74, ["note"] = "a note beyond fourteen bytes \"182\"\n" }, -- [183]
	{ ["id"] = 184, ["at"] = 1760000183, ["zone"] = "Duskwood", ["x"] = 47.72, ["note"] = "a note beyond fourteen bytes \"183\"\n" }, -- [184]
	{ ["id"] = 185, ["at"] = 1760000184, ["zone"] = "Duskwood", ["x"] = 69.14, ["note"] = "a note beyond fourteen bytes \"184\"\n" }, -- [185]
	{ ["id"] = 186, ["at"] = 1760000185, ["zone"] = "Duskwood", ["x"] = 71.97, ["note"] = "a note beyond fourteen bytes \"185\"\n" }, -- [186]
	{ ["id"] = 187, ["at"] = 1760000186, ["zone"] = "Duskwood", ["x"] = 73.04, ["note"] = "a note beyond fourteen bytes \"186\"\n" }, -- [187]
	{ ["id"] = 188, ["at"] = 1760000187, ["zone"] = "Duskwood", ["x"] = 17.18, ["note"] = "a note beyond fourteen bytes \"187\"\n" }, -- [188]
	{ ["id"] = 189, ["at"] = 1760000188, ["zone"] = "Duskwood", ["x"] = 78.04, ["note"] = "a note beyond fourteen bytes \"188\"\n" }, -- [189]
	{ ["id"] = 190, ["at"] = 1760000189, ["zone"] = "Duskwood", ["x"] = 58.08, ["note"] = "a note beyond fourteen bytes \"189\"\n" }, -- [190]
	{ ["id"] = 191, ["at"] = 1760000190, ["zone"] = "Duskwood", ["x"] = 66.56, ["note"] = "a note beyond fourteen bytes \"190\"\n" }, -- [191]
	{ ["id"] = 192, ["at"] = 1760000191, ["zone"] = "Duskwood", ["x"] = 42.08, ["note"] = "a note beyond fourteen bytes \"191\"\n" }, -- [192]
	{ ["id"] = 193, ["at"] = 1760000192, ["zone"] = "Duskwood", ["x"] = 62.37, ["note"] = "a note beyond fourteen bytes \"192\"\n" }, -- [193]
	{ ["id"] = 194, ["at"] = 1760000193, ["zone"] = "Duskwood", ["x"] = 77.47, ["note"] = "a note beyond fourteen bytes \"193\"\n" }, -- [194]
	{ ["id"] = 195, ["at"] = 1760000194, ["zone"] = "Duskwood", ["x"] = 63.69, ["note"] = "a note beyond fourteen bytes \"194\"\n" }, -- [195]
	{ ["id"] = 196, ["at"] = 1760000195, ["zone"] = "Duskwood", ["x"] = 72.04, ["note"] = "a note beyond fourteen bytes \"195\"\n" }, -- [196]
	{ ["id"] = 197, ["at"] = 1760000196, ["zone"] = "Duskwood", ["x"] = 2.76, ["note"] = "a note beyond fourteen bytes \"196\"\n" }, -- [197]
	{ ["id"] = 198, ["at"] = 1760000197, ["zone"] = "Duskwood", ["x"] = 16.00, ["note"] = "a note beyond fourteen bytes \"197\"\n" }, -- [198]
	{ ["id"] = 199, ["at"] = 1760000198, ["zone"] = "Duskwood", ["x"] = 44.11, ["note"] = "a note beyond fourteen bytes \"198\"\n" }, -- [199]
	{ ["id"] = 200, ["at"] = 1760000199, ["zone"] = "Duskwood", ["x"] = 65.01, ["note"] = "a note beyond fourteen bytes \"199\"\n" }, -- [200]
	{ ["id"] = 201, ["at"] = 1760000200, ["zone"] = "Duskwood", ["x"] = 21.90, ["note"] = "a note beyond fourteen bytes \"200\"\n" }, -- [201]
	{ ["id"] = 202, ["at"] = 1760000201, ["zone"] = "Duskwood", ["x"] = 68.60, ["note"] = "a note beyond fourteen bytes \"201\"\n" }, -- [202]
	{ ["id"] = 203, ["at"] = 1760000202, ["zone"] = "Duskwood", ["x"] = 63.09, ["note"] = "a note beyond fourteen bytes \"202\"\n" }, -- [203]
	{ ["id"] = 204, ["at"] = 1760000203, ["zone"] = "Duskwood", ["x"] = 4.19, ["note"] = "a note beyond fourteen bytes \"203\"\n" }, -- [204]
	{ ["id"] = 205, ["at"] = 1760000204, ["zone"] = "Duskwood", ["x"] = 47.16, ["note"] = "a note beyond fourteen bytes \"204\"\n" }, -- [205]
	{ ["id"] = 206, ["at"] = 1760000205, ["zone"] = "Duskwood", ["x"] = 22.62, ["note"] = "a note beyond fourteen bytes \"205\"\n" }, -- [206]
	{ ["id"] = 207, ["at"] = 1760000206, ["zone"] = "Duskwood", ["x"] = 5.41, ["note"] = "a note beyond fourteen bytes \"206\"\n" }, -- [207]
	{ ["id"] = 208, ["at"] = 1760000207, ["zone"] = "Duskwood", ["x"] = 13.35, ["note"] = "a note beyond fourteen bytes \"207\"\n" }, -- [208]
	{ ["id"] = 209, ["at"] = 1760000208, ["zone"] = "Duskwood", ["x"] = 31.74, ["note"] = "a note beyond fourteen bytes \"208\"\n" }, -- [209]
	{ ["id"] = 210, ["at"] = 1760000209, ["zone"] = "Duskwood", ["x"] = 18.15, ["note"] = "a note beyond fourteen bytes \"209\"\n" }, -- [210]
	{ ["id"] = 211, ["at"] = 1760000210, ["zone"] = "Duskwood", ["x"] = 19.34, ["note"] = "a note beyond fourteen bytes \"210\"\n" }, -- [211]
	{ ["id"] = 212, ["at"] = 1760000211, ["zone"] = "Duskwood", ["x"] = 3.57, ["note"] = "a note beyond fourteen bytes \"211\"\n" }, -- [212]
	{ ["id"] = 213, ["at"] = 1760000212, ["zone"] = "Duskwood", ["x"] = 46.53, ["note"] = "a note beyond fourteen bytes \"212\"\n" }, -- [213]
	{ ["id"] = 214, ["at"] = 1760000213, ["zone"] = "Duskwood", ["x"] = 38.03, ["note"] = "a note beyond fourteen bytes \"213\"\n" }, -- [214]
	{ ["id"] = 215, ["at"] = 1760000214, ["zone"] = "Duskwood", ["x"] = 61.18, ["note"] = "a note beyond fourteen bytes \"214\"\n" }, -- [215]
	{ ["id"] = 216, ["at"] = 1760000215, ["zone"] = "Duskwood", ["x"] = 59.02, ["note"] = "a note beyond fourteen bytes \"215\"\n" }, -- [216]
	{ ["id"] = 217, ["at"] = 1760000216, ["zone"] = "Duskwood", ["x"] = 23.78, ["note"] = "a note beyond fourteen bytes \"216\"\n" }, -- [217]
	{ ["id"] = 218, ["at"] = 1760000217, ["zone"] = "Duskwood", ["x"] = 90.32, ["note"] = "a note beyond fourteen bytes \"217\"\n" }, -- [218]
	{ ["id"] = 219, ["at"] = 1760000218, ["zone"] = "Duskwood", ["x"] = 0.07, ["note"] = "a note beyond fourteen bytes \"218\"\n" }, -- [219]
	{ ["id"] = 220, ["at"] = 1760000219, ["zone"] = "Duskwood", ["x"] = 40.54, ["note"] = "a note beyond fourteen bytes \"219\"\n" }, -- [220]
	{ ["id"] = 221, ["at"] = 1760000220, ["zone"] = "Duskwood", ["x"] = 27.85, ["note"] = "a note beyond fourteen bytes \"220\"\n" }, -- [221]
	{ ["id"] = 222, ["at"] = 1760000221, ["zone"] = "Duskwood", ["x"] = 41.00, ["note"] = "a note beyond fourteen bytes \"221\"\n" }, -- [222]
	{ ["id"] = 223, ["at"] = 1760000222, ["zone"] = "Duskwood", ["x"] = 11.51, ["note"] = "a note beyond fourteen bytes \"222\"\n" }, -- [223]
	{ ["id"] = 224, ["at"] = 1760000223, ["zone"] = "Duskwood", ["x"] = 83.14, ["note"] = "a note beyond fourteen bytes \"223\"\n" }, -- [224]
	{ ["id"] = 225, ["at"] = 1760000224, ["zone"] = "Duskwood", ["x"] = 37.39, ["note"] = "a note beyond fourteen bytes \"224\"\n" }, -- [225]
	{ ["id"] = 226, ["at"] = 1760000225, ["zone"] = "Duskwood", ["x"] = 3.61, ["note"] = "a note beyond fourteen bytes \"225\"\n" }, -- [226]
	{ ["id"] = 227, ["at"] = 1760000226, ["zone"] = "Duskwood", ["x"] = 61.36, ["note"] = "a note beyond fourteen bytes \"226\"\n" }, -- [227]
	{ ["id"] = 228, ["at"] = 1760000227, ["zone"] = "Duskwood", ["x"] = 9.48, ["note"] = "a note beyond fourteen bytes \"227\"\n" }, -- [228]
	{ ["id"] = 229, ["at"] = 1760000228, ["zone"] = "Duskwood", ["x"] = 54.52, ["note"] = "a note beyond fourteen bytes \"228\"\n" }, -- [229]
	{ ["id"] = 230, ["at"] = 1760000229, ["zone"] = "Duskwood", ["x"] = 33.94, ["note"] = "a note beyond fourteen bytes \"229\"\n" }, -- [230]
	{ ["id"] = 231, ["at"] = 1760000230, ["zone"] = "Duskwood", ["x"] = 58.09, ["note"] = "a note beyond fourteen bytes \"230\"\n" }, -- [231]
	{ ["id"] = 232, ["at"] = 1760000231, ["zone"] = "Duskwood", ["x"] = 95.83, ["note"] = "a note beyond fourteen bytes \"231\"\n" }, -- [232]
	{ ["id"] = 233, ["at"] = 1760000232, ["zone"] = "Duskwood", ["x"] = 81.85, ["note"] = "a note beyond fourteen bytes \"232\"\n" }, -- [233]
	{ ["id"] = 234, ["at"] = 1760000233, ["zone"] = "Duskwood", ["x"] = 41.91, ["note"] = "a note beyond fourteen bytes \"233\"\n" }, -- [234]
	{ ["id"] = 235, ["at"] = 1760000234, ["zone"] = "Duskwood", ["x"] = 81.30, ["note"] = "a note beyond fourteen bytes \"234\"\n" }, -- [235]
	{ ["id"] = 236, ["at"] = 1760000235, ["zone"] = "Duskwood", ["x"] = 64.23, ["note"] = "a note beyond fourteen bytes \"235\"\n" }, -- [236]
	{ ["id"] = 237, ["at"] = 1760000236, ["zone"] = "Duskwood", ["x"] = 36.94, ["note"] = "a note beyond fourteen bytes \"236\"\n" }, -- [237]
	{ ["id"] = 238, ["at"] = 1760000237, ["zone"] = "Duskwood", ["x"] = 14.21, ["note"] = "a note beyond fourteen bytes \"237\"\n" }, -- [238]
	{ ["id"] = 239, ["at"] = 1760000238, ["zone"] = "Duskwood", ["x"] = 59.59, ["note"] = "a note beyond fourteen bytes \"238\"\n" }, -- [239]
	{ ["id"] = 240, ["at"] = 1760000239, ["zone"] = "Duskwood", ["x"] = 56.39, ["note"] = "a note beyond fourteen bytes \"239\"\n" }, -- [240]
	{ ["id"] = 241, ["at"] = 1760000240, ["zone"] = "Duskwood", ["x"] = 95.72, ["note"] = "a note beyond fourteen bytes \"240\"\n" }, -- [241]
	{ ["id"] = 242, ["at"] = 1760000241, ["zone"] = "Duskwood", ["x"] = 96.80, ["note"] = "a note beyond fourteen bytes \"241\"\n" }, -- [242]
	{ ["id"] = 243, ["at"] = 1760000242, ["zone"] = "Duskwood", ["x"] = 60.86, ["note"] = "a note beyond fourteen bytes \"242\"\n" }, -- [243]
	{ ["id"] = 244, ["at"] = 1760000243, ["zone"] = "Duskwood", ["x"] = 35.11, ["note"] = "a note beyond fourteen bytes \"243\"\n" }, -- [244]
	{ ["id"] = 245, ["at"] = 1760000244, ["zone"] = "Duskwood", ["x"] = 89.35, ["note"] = "a note beyond fourteen bytes \"244\"\n" }, -- [245]
	{ ["id"] = 246, ["at"] = 1760000245, ["zone"] = "Duskwood", ["x"] = 0.09, ["note"] = "a note beyond fourteen bytes \"245\"\n" }, -- [246]
	{ ["id"] = 247, ["at"] = 1760000246, ["zone"] = "Duskwood", ["x"] = 10.79, ["note"] = "a note beyond fourteen bytes \"246\"\n" }, -- [247]
	{ ["id"] = 248, ["at"] = 1760000247, ["zone"] = "Duskwood", ["x"] = 56.58, ["note"] = "a note beyond fourteen bytes \"247\"\n" }, -- [248]
	{ ["id"] = 249, ["at"] = 1760000248, ["zone"] = "Duskwood", ["x"] = 61.52, ["note"] = "a note beyond fourteen bytes \"248\"\n" }, -- [249]
	{ ["id"] = 250, ["at"] = 1760000249, ["zone"] = "Duskwood", ["x"] = 14.07, ["note"] = "a note beyond fourteen bytes \"249\"\n" }, -- [250]
	{ ["id"] = 251, ["at"] = 1760000250, ["zone"] = "Duskwood", ["x"] = 62.95, ["note"] = "a note beyond fourteen bytes \"250\"\n" }, -- [251]
	{ ["id"] = 252, ["at"] = 1760000251, ["zone"] = "Duskwood", ["x"] = 89.13, ["note"] = "a note beyond fourteen bytes \"251\"\n" }, -- [252]
	{ ["id"] = 253, ["at"] = 1760000252, ["zone"] = "Duskwood", ["x"] = 37.58, ["note"] = "a note beyond fourteen bytes \"252\"\n" }, -- [253]
	{ ["id"] = 254, ["at"] = 1760000253, ["zone"] = "Duskwood", ["x"] = 43.17, ["note"] = "a note beyond fourteen bytes \"253\"\n" }, -- [254]
	{ ["id"] = 255, ["at"] = 1760000254, ["zone"] = "Duskwood", ["x"] = 22.63, ["note"] = "a note beyond fourteen bytes \"254\"\n" }, -- [255]
	{ ["id"] = 256, ["at"] = 1760000255, ["zone"] = "Duskwood", ["x"] = 29.15, ["note"] = "a note beyond fourteen bytes \"255\"\n" }, -- [256]
	{ ["id"] = 257, ["at"] = 1760000256, ["zone"] = "Duskwood", ["x"] = 97.25, ["note"] = "a note beyond fourteen bytes \"256\"\n" }, -- [257]
	{ ["id"] = 258, ["at"] = 1760000257, ["zone"] = "Duskwood", ["x"] = 37.98, ["note"] = "a note beyond fourteen bytes \"257\"\n" }, -- [258]
	{ ["id"] = 259, ["at"] = 1760000258, ["zone"] = "Duskwood", ["x"] = 96.11, ["note"] = "a note beyond fourteen bytes \"258\"\n" }, -- [259]
	{ ["id"] = 260, ["at"] = 1760000259, ["zone"] = "Duskwood", ["x"] = 91.37, ["note"] = "a note beyond fourteen bytes \"259\"\n" }, -- [260]
	{ ["id"] = 261, ["at"] = 1760000260, ["zone"] = "Duskwood", ["x"] = 59.58, ["note"] = "a note beyond fourteen bytes \"260\"\n" }, -- [261]
	{ ["id"] = 262, ["at"] = 1760000261, ["zone"] = "Duskwood", ["x"] = 25.98, ["note"] = "a note beyond fourteen bytes \"261\"\n" }, -- [262]
	{ ["id"] = 263, ["at"] = 1760000262, ["zone"] = "Duskwood", ["x"] = 98.10, ["note"] = "a note beyond fourteen bytes \"262\"\n" }, -- [263]
	{ ["id"] = 264, ["at"] = 1760000263, ["zone"] = "Duskwood", ["x"] = 49.63, ["note"] = "a note beyond fourteen bytes \"263\"\n" }, -- [264]
	{ ["id"] = 265, ["at"] = 1760000264, ["zone"] = "Duskwood", ["x"] = 41.55, ["note"] = "a note beyond fourteen bytes \"264\"\n" }, -- [265]
	{ ["id"] = 266, ["at"] = 1760000265, ["zone"] = "Duskwood", ["x"] = 31.92, ["note"] = "a note beyond fourteen bytes \"265\"\n" }, -- [266]
	{ ["id"] = 267, ["at"] = 1760000266, ["zone"] = "Duskwood", ["x"] = 98.43, ["note"] = "a note beyond fourteen bytes \"266\"\n" }, -- [267]
	{ ["id"] = 268, ["at"] = 1760000267, ["zone"] = "Duskwood", ["x"] = 49.18, ["note"] = "a note beyond fourteen bytes \"267\"\n" }, -- [268]
	{ ["id"] = 269, ["at"] = 1760000268, ["zone"] = "Duskwood", ["x"] = 28.64, ["note"] = "a note beyond fourteen bytes \"268\"\n" }, -- [269]
	{ ["id"] = 270, ["at"] = 1760000269, ["zone"] = "Duskwood", ["x"] = 47.69, ["note"] = "a note beyond fourteen bytes \"269\"\n" }, -- [270]
	{ ["id"] = 271, ["at"] = 1760000270, ["zone"] = "Duskwood", ["x"] = 12.19, ["note"] = "a note beyond fourteen bytes \"270\"\n" }, -- [271]
	{ ["id"] = 272, ["at"] = 1760000271, ["zone"] = "Duskwood", ["x"] = 62.17, ["note"] = "a note beyond fourteen bytes \"271\"\n" }, -- [272]
	{ ["id"] = 273, ["at"] = 1760000272, ["zone"] = "Duskwood", ["x"] = 44.35, ["note"] = "a note beyond fourteen bytes \"272\"\n" }, -- [273]
	{ ["id"] = 274, ["at"] = 1760000273, ["zone"] = "Duskwood", ["x"] = 29.31, ["note"] = "a note beyond fourteen bytes \"273\"\n" }, -- [274]
	{ ["id"] = 275, ["at"] = 1760000274, ["zone"] = "Duskwood", ["x"] = 78.17, ["note"] = "a note beyond fourteen bytes \"274\"\n" }, -- [275]
	{ ["id"] = 276, ["at"] = 1760000275, ["zone"] = "Duskwood", ["x"] = 82.68, ["note"] = "a note beyond fourteen bytes \"275\"\n" }, -- [276]
	{ ["id"] = 277, ["at"] = 1760000276, ["zone"] = "Duskwood", ["x"] = 1.32, ["note"] = "a note beyond fourteen bytes \"276\"\n" }, -- [277]
	{ ["id"] = 278, ["at"] = 1760000277, ["zone"] = "Duskwood", ["x"] = 53.26, ["note"] = "a note beyond fourteen bytes \"277\"\n" }, -- [278]
	{ ["id"] = 279, ["at"] = 1760000278, ["zone"] = "Duskwood", ["x"] = 27.38, ["note"] = "a note beyond fourteen bytes \"278\"\n" }, -- [279]
	{ ["id"] = 280, ["at"] = 1760000279, ["zone"] = "Duskwood", ["x"] = 93.53, ["note"] = "a note beyond fourteen bytes \"279\"\n" }, -- [280]
	{ ["id"] = 281, ["at"] = 1760000280, ["zone"] = "Duskwood", ["x"] = 78.19, ["note"] = "a note beyond fourteen bytes \"280\"\n" }, -- [281]
	{ ["id"] = 282, ["at"] = 1760000281, ["zone"] = "Duskwood", ["x"] = 24.57, ["note"] = "a note beyond fourteen bytes \"281\"\n" }, -- [282]
	{ ["id"] = 283, ["at"] = 1760000282, ["zone"] = "Duskwood", ["x"] = 26.77, ["note"] = "a note beyond fourteen bytes \"282\"\n" }, -- [283]
	{ ["id"] = 284, ["at"] = 1760000283, ["zone"] = "Duskwood", ["x"] = 15.48, ["note"] = "a note beyond fourteen bytes \"283\"\n" }, -- [284]
	{ ["id"] = 285, ["at"] = 1760000284, ["zone"] = "Duskwood", ["x"] = 98.88, ["note"] = "a note beyond fourteen bytes \"284\"\n" }, -- [285]
	{ ["id"] = 286, ["at"] = 1760000285, ["zone"] = "Duskwood", ["x"] = 29.32, ["note"] = "a note beyond fourteen bytes \"285\"\n" }, -- [286]
	{ ["id"] = 287, ["at"] = 1760000286, ["zone"] = "Duskwood", ["x"] = 60.80, ["note"] = "a note beyond fourteen bytes \"286\"\n" }, -- [287]
	{ ["id"] = 288, ["at"] = 1760000287, ["zone"] = "Duskwood", ["x"] = 47.46, ["note"] = "a note beyond fourteen bytes \"287\"\n" }, -- [288]
	{ ["id"] = 289, ["at"] = 1760000288, ["zone"] = "Duskwood", ["x"] = 64.49, ["note"] = "a note beyond fourteen bytes \"288\"\n" }, -- [289]
	{ ["id"] = 290, ["at"] = 1760000289, ["zone"] = "Duskwood", ["x"] = 60.39, ["note"] = "a note beyond fourteen bytes \"289\"\n" }, -- [290]
	{ ["id"] = 291, ["at"] = 1760000290, ["zone"] = "Duskwood", ["x"] = 74.35, ["note"] = "a note beyond fourteen bytes \"290\"\n" }, -- [291]
	{ ["id"] = 292, ["at"] = 1760000291, ["zone"] = "Duskwood", ["x"] = 11.82, ["note"] = "a note beyond fourteen bytes \"291\"\n" }, -- [292]
	{ ["id"] = 293, ["at"] = 1760000292, ["zone"] = "Duskwood", ["x"] = 76.04, ["note"] = "a note beyond fourteen bytes \"292\"\n" }, -- [293]
	{ ["id"] = 294, ["at"] = 1760000293, ["zone"] = "Duskwood", ["x"] = 30.07, ["note"] = "a note beyond fourteen bytes \"293\"\n" }, -- [294]
	{ ["id"] = 295, ["at"] = 1760000294, ["zone"] = "Duskwood", ["x"] = 53.35, ["note"] = "a note beyond fourteen bytes \"294\"\n" }, -- [295]
	{ ["id"] = 296, ["at"] = 1760000295, ["zone"] = "Duskwood", ["x"] = 33.61, ["note"] = "a note beyond fourteen bytes \"295\"\n" }, -- [296]
	{ ["id"] = 297, ["at"] = 1760000296, ["zone"] = "Duskwood", ["x"] = 29.68, ["note"] = "a note beyond fourteen bytes \"296\"\n" }, -- [297]
	{ ["id"] = 298, ["at"] = 1760000297, ["zone"] = "Duskwood", ["x"] = 52.99, ["note"] = "a note beyond fourteen bytes \"297\"\n" }, -- [298]
	{ ["id"] = 299, ["at"] = 1760000298, ["zone"] = "Duskwood", ["x"] = 46.43, ["note"] = "a note beyond fourteen bytes \"298\"\n" }, -- [299]
	{ ["id"] = 300, ["at"] = 1760000299, ["zone"] = "Duskwood", ["x"] = 36.10, ["note"] = "a note beyond fourteen bytes \"299\"\n" }, -- [300]
	{ ["id"] = 301, ["at"] = 1760000300, ["zone"] = "Duskwood", ["x"] = 74.50, ["note"] = "a note beyond fourteen bytes \"300\"\n" }, -- [301]
	{ ["id"] = 302, ["at"] = 1760000301, ["zone"] = "Duskwood", ["x"] = 59.08, ["note"] = "a note beyond fourteen bytes \"301\"\n" }, -- [302]
	{ ["id"] = 303, ["at"] = 1760000302, ["zone"] = "Duskwood", ["x"] = 3.64, ["note"] = "a note beyond fourteen bytes \"302\"\n" }, -- [303]
	{ ["id"] = 304, ["at"] = 1760000303, ["zone"] = "Duskwood", ["x"] = 25.24, ["note"] = "a note beyond fourteen bytes \"303\"\n" }, -- [304]
	{ ["id"] = 305, ["at"] = 1760000304, ["zone"] = "Duskwood", ["x"] = 45.56, ["note"] = "a note beyond fourteen bytes \"304\"\n" }, -- [305]
	{ ["id"] = 306, ["at"] = 1760000305, ["zone"] = "Duskwood", ["x"] = 91.66, ["note"] = "a note beyond fourteen bytes \"305\"\n" }, -- [306]
	{ ["id"] = 307, ["at"] = 1760000306, ["zone"] = "Duskwood", ["x"] = 88.79, ["note"] = "a note beyond fourteen bytes \"306\"\n" }, -- [307]
	{ ["id"] = 308, ["at"] = 1760000307, ["zone"] = "Duskwood", ["x"] = 54.56, ["note"] = "a note beyond fourteen bytes \"307\"\n" }, -- [308]
	{ ["id"] = 309, ["at"] = 1760000308, ["zone"] = "Duskwood", ["x"] = 1.46, ["note"] = "a note beyond fourteen bytes \"308\"\n" }, -- [309]
	{ ["id"] = 310, ["at"] = 1760000309, ["zone"] = "Duskwood", ["x"] = 77.84, ["note"] = "a note beyond fourteen bytes \"309\"\n" }, -- [310]
	{ ["id"] = 311, ["at"] = 1760000310, ["zone"] = "Duskwood", ["x"] = 42.77, ["note"] = "a note beyond fourteen bytes \"310\"\n" }, -- [311]
	{ ["id"] = 312, ["at"] = 1760000311, ["zone"] = "Duskwood", ["x"] = 57.56, ["note"] = "a note beyond fourteen bytes \"311\"\n" }, -- [312]
	{ ["id"] = 313, ["at"] = 1760000312, ["zone"] = "Duskwood", ["x"] = 70.82, ["note"] = "a note beyond fourteen bytes \"312\"\n" }, -- [313]
	{ ["id"] = 314, ["at"] = 1760000313, ["zone"] = "Duskwood", ["x"] = 63.22, ["note"] = "a note beyond fourteen bytes \"313\"\n" }, -- [314]
	{ ["id"] = 315, ["at"] = 1760000314, ["zone"] = "Duskwood", ["x"] = 48.19, ["note"] = "a note beyond fourteen bytes \"314\"\n" }, -- [315]
	{ ["id"] = 316, ["at"] = 1760000315, ["zone"] = "Duskwood", ["x"] = 91.17, ["note"] = "a note beyond fourteen bytes \"315\"\n" }, -- [316]
	{ ["id"] = 317, ["at"] = 1760000316, ["zone"] = "Duskwood", ["x"] = 38.55, ["note"] = "a note beyond fourteen bytes \"316\"\n" }, -- [317]
	{ ["id"] = 318, ["at"] = 1760000317, ["zone"] = "Duskwood", ["x"] = 39.19, ["note"] = "a note beyond fourteen bytes \"317\"\n" }, -- [318]
	{ ["id"] = 319, ["at"] = 1760000318, ["zone"] = "Duskwood", ["x"] = 85.19, ["note"] = "a note beyond fourteen bytes \"318\"\n" }, -- [319]
	{ ["id"] = 320, ["at"] = 1760000319, ["zone"] = "Duskwood", ["x"] = 19.65, ["note"] = "a note beyond fourteen bytes \"319\"\n" }, -- [320]
	{ ["id"] = 321, ["at"] = 1760000320, ["zone"] = "Duskwood", ["x"] = 29.64, ["note"] = "a note beyond fourteen bytes \"320\"\n" }, -- [321]
	{ ["id"] = 322, ["at"] = 1760000321, ["zone"] = "Duskwood", ["x"] = 83.00, ["note"] = "a note beyond fourteen bytes \"321\"\n" }, -- [322]
	{ ["id"] = 323, ["at"] = 1760000322, ["zone"] = "Duskwood", ["x"] = 6.61, ["note"] = "a note beyond fourteen bytes \"322\"\n" }, -- [323]
	{ ["id"] = 324, ["at"] = 1760000323, ["zone"] = "Duskwood", ["x"] = 83.63, ["note"] = "a note beyond fourteen bytes \"323\"\n" }, -- [324]
	{ ["id"] = 325, ["at"] = 1760000324, ["zone"] = "Duskwood", ["x"] = 69.46, ["note"] = "a note beyond fourteen bytes \"324\"\n" }, -- [325]
	{ ["id"] = 326, ["at"] = 1760000325, ["zone"] = "Duskwood", ["x"] = 43.28, ["note"] = "a note beyond fourteen bytes \"325\"\n" }, -- [326]
	{ ["id"] = 327, ["at"] = 1760000326, ["zone"] = "Duskwood", ["x"] = 28.64, ["note"] = "a note beyond fourteen bytes \"326\"\n" }, -- [327]
	{ ["id"] = 328, ["at"] = 1760000327, ["zone"] = "Duskwood", ["x"] = 78.07, ["note"] = "a note beyond fourteen bytes \"327\"\n" }, -- [328]
	{ ["id"] = 329, ["at"] = 1760000328, ["zone"] = "Duskwood", ["x"] = 91.07, ["note"] = "a note beyond fourteen bytes \"328\"\n" }, -- [329]
	{ ["id"] = 330, ["at"] = 1760000329, ["zone"] = "Duskwood", ["x"] = 14.27, ["note"] = "a note beyond fourteen bytes \"329\"\n" }, -- [330]
	{ ["id"] = 331, ["at"] = 1760000330, ["zone"] = "Duskwood", ["x"] = 47.84, ["note"] = "a note beyond fourteen bytes \"330\"\n" }, -- [331]
	{ ["id"] = 332, ["at"] = 1760000331, ["zone"] = "Duskwood", ["x"] = 54.91, ["note"] = "a note beyond fourteen bytes \"331\"\n" }, -- [332]
	{ ["id"] = 333, ["at"] = 1760000332, ["zone"] = "Duskwood", ["x"] = 49.77, ["note"] = "a note beyond fourteen bytes \"332\"\n" }, -- [333]
	{ ["id"] = 334, ["at"] = 1760000333, ["zone"] = "Duskwood", ["x"] = 33.07, ["note"] = "a note beyond fourteen bytes \"333\"\n" }, -- [334]
	{ ["id"] = 335, ["at"] = 1760000334, ["zone"] = "Duskwood", ["x"] = 15.35, ["note"] = "a note beyond fourteen bytes \"334\"\n" }, -- [335]
	{ ["id"] = 336, ["at"] = 1760000335, ["zone"] = "Duskwood", ["x"] = 58.59, ["note"] = "a note beyond fourteen bytes \"335\"\n" }, -- [336]
	{ ["id"] = 337, ["at"] = 1760000336, ["zone"] = "Duskwood", ["x"] = 81.18, ["note"] = "a note beyond fourteen bytes \"336\"\n" }, -- [337]
	{ ["id"] = 338, ["at"] = 1760000337, ["zone"] = "Duskwood", ["x"] = 6.84, ["note"] = "a note beyond fourteen bytes \"337\"\n" }, -- [338]
	{ ["id"] = 339, ["at"] = 1760000338, ["zone"] = "Duskwood", ["x"] = 23.00, ["note"] = "a note beyond fourteen bytes \"338\"\n" }, -- [339]
	{ ["id"] = 340, ["at"] = 1760000339, ["zone"] = "Duskwood", ["x"] = 81.96, ["note"] = "a note beyond fourteen bytes \"339\"\n" }, -- [340]
	{ ["id"] = 341, ["at"] = 1760000340, ["zone"] = "Duskwood", ["x"] = 79.18, ["note"] = "a note beyond fourteen bytes \"340\"\n" }, -- [341]
	{ ["id"] = 342, ["at"] = 1760000341, ["zone"] = "Duskwood", ["x"] = 66.36, ["note"] = "a note beyond fourteen bytes \"341\"\n" }, -- [342]
	{ ["id"] = 343, ["at"] = 1760000342, ["zone"] = "Duskwood", ["x"] = 2.56, ["note"] = "a note beyond fourteen bytes \"342\"\n" }, -- [343]
	{ ["id"] = 344, ["at"] = 1760000343, ["zone"] = "Duskwood", ["x"] = 72.26, ["note"] = "a note beyond fourteen bytes \"343\"\n" }, -- [344]
	{ ["id"] = 345, ["at"] = 1760000344, ["zone"] = "Duskwood", ["x"] = 97.87, ["note"] = "a note beyond fourteen bytes \"344\"\n" }, -- [345]
	{ ["id"] = 346, ["at"] = 1760000345, ["zone"] = "Duskwood", ["x"] = 99.83, ["note"] = "a note beyond fourteen bytes \"345\"\n" }, -- [346]
	{ ["id"] = 347, ["at"] = 1760000346, ["zone"] = "Duskwood", ["x"] = 70.12, ["note"] = "a note beyond fourteen bytes \"346\"\n" }, -- [347]
	{ ["id"] = 348, ["at"] = 1760000347, ["zone"] = "Duskwood", ["x"] = 4.89, ["note"] = "a note beyond fourteen bytes \"347\"\n" }, -- [348]
	{ ["id"] = 349, ["at"] = 1760000348, ["zone"] = "Duskwood", ["x"] = 84.21, ["note"] = "a note beyond fourteen bytes \"348\"\n" }, -- [349]
	{ ["id"] = 350, ["at"] = 1760000349, ["zone"] = "Duskwood", ["x"] = 21.92, ["note"] = "a note beyond fourteen bytes \"349\"\n" }, -- [350]
	{ ["id"] = 351, ["at"] = 1760000350, ["zone"] = "Duskwood", ["x"] = 64.57, ["note"] = "a note beyond fourteen bytes \"350\"\n" }, -- [351]
	{ ["id"] = 352, ["at"] = 1760000351, ["zone"] = "Duskwood", ["x"] = 95.22, ["note"] = "a note beyond fourteen bytes \"351\"\n" }, -- [352]
	{ ["id"] = 353, ["at"] = 1760000352, ["zone"] = "Duskwood", ["x"] = 71.24, ["note"] = "a note beyond fourteen bytes \"352\"\n" }, -- [353]
	{ ["id"] = 354, ["at"] = 1760000353, ["zone"] = "Duskwood", ["x"] = 13.46, ["note"] = "a note beyond fourteen bytes \"353\"\n" }, -- [354]
	{ ["id"] = 355, ["at"] = 1760000354, ["zone"] = "Duskwood", ["x"] = 29.25, ["note"] = "a note beyond fourteen bytes \"354\"\n" }, -- [355]
	{ ["id"] = 356, ["at"] = 1760000355, ["zone"] = "Duskwood", ["x"] = 91.80, ["note"] = "a note beyond fourteen bytes \"355\"\n" }, -- [356]
	{ ["id"] = 357, ["at"] = 1760000356, ["zone"] = "Duskwood", ["x"] = 14.97, ["note"] = "a note beyond fourteen bytes \"356\"\n" }, -- [357]
	{ ["id"] = 358, ["at"] = 1760000357, ["zone"] = "Duskwood", ["x"] = 61.06, ["note"] = "a note beyond fourteen bytes \"357\"\n" }, -- [358]
	{ ["id"] = 359, ["at"] = 1760000358, ["zone"] = "Duskwood", ["x"] = 41.39, ["note"] = "a note beyond fourteen bytes \"358\"\n" }, -- [359]
	{ ["id"] = 360, ["at"] = 1760000359, ["zone"] = "Duskwood", ["x"] = 16.12, ["note"] = "a note beyond fourteen bytes \"359\"\n" }, -- [360]
	{ ["id"] = 361, ["at"] = 1760000360, ["zone"] = "Duskwood", ["x"] = 62.24, ["note"] = "a note beyond fourteen bytes \"360\"\n" }, -- [361]
	{ ["id"] = 362, ["at"] = 1760000361, ["zone"] = "Duskwood", ["x"] = 4.36, ["note"] = "a note beyond fourteen bytes \"361\"\n" }, -- [362]
	{ ["id"] = 363, ["at"] = 1760000362, ["zone"] = "Duskwood", ["x"] = 10.82, ["note"] = "a note beyond fourteen bytes \"362\"\n" }, -- [363]
	{ ["id"] = 364, ["at"] = 1760000363, ["zone"] = "Duskwood", ["x"] = 37.92, ["note"] = "a note beyond fourteen bytes \"363\"\n" }, -- [364]
	{ ["id"] = 365, ["at"] = 1760000364, ["zone"] = "Duskwood", ["x"] = 7.20, ["note"] = "a note beyond fourteen bytes \"364\"\n" }, -- [365]
	{ ["id"] = 366, ["at"] = 1760000365, ["zone"] = "Duskwood", ["x"] = 5.76, ["note"] = "a note beyond fourteen bytes \"365\"\n" }, -- [366]
	{ ["id"] = 367, ["at"] = 1760000366, ["zone"] = "Duskwood", ["x"] = 57.53, ["note"] = "a note beyond fourteen bytes \"366\"\n" }, -- [367]
	{ ["id"] = 368, ["at"] = 1760000367, ["zone"] = "Duskwood", ["x"] = 74.23, ["note"] = "a note beyond fourteen bytes \"367\"\n" }, -- [368]
	{ ["id"] = 369, ["at"] = 1760000368, ["zone"] = "Duskwood", ["x"] = 87.85, ["note"] = "a note beyond fourteen bytes \"368\"\n" }, -- [369]
	{ ["id"] = 370, ["at"] = 1760000369, ["zone"] = "Duskwood", ["x"] = 13.43, ["note"] = "a note beyond fourteen bytes \"369\"\n" }, -- [370]
	{ ["id"] = 371, ["at"] = 1760000370, ["zone"] = "Duskwood", ["x"] = 43.17, ["note"] = "a note beyond fourteen bytes \"370\"\n" }, -- [371]
	{ ["id"] = 372, ["at"] = 1760000371, ["zone"] = "Duskwood", ["x"] = 31.46, ["note"] = "a note beyond fourteen bytes \"371\"\n" }, -- [372]
	{ ["id"] = 373, ["at"] = 1760000372, ["zone"] = "Duskwood", ["x"] = 60.02, ["note"] = "a note beyond fourteen bytes \"372\"\n" }, -- [373]
	{ ["id"] = 374, ["at"] = 1760000373, ["zone"] = "Duskwood", ["x"] = 48.96, ["note"] = "a note beyond fourteen bytes \"373\"\n" }, -- [374]
	{ ["id"] = 375, ["at"] = 1760000374, ["zone"] = "Duskwood", ["x"] = 93.85, ["note"] = "a note beyond fourteen bytes \"374\"\n" }, -- [375]
	{ ["id"] = 376, ["at"] = 1760000375, ["zone"] = "Duskwood", ["x"] = 37.42, ["note"] = "a note beyond fourteen bytes \"375\"\n" }, -- [376]
	{ ["id"] = 377, ["at"] = 1760000376, ["zone"] = "Duskwood", ["x"] = 5.58, ["note"] = "a note beyond fourteen bytes \"376\"\n" }, -- [377]
	{ ["id"] = 378, ["at"] = 1760000377, ["zone"] = "Duskwood", ["x"] = 69.73, ["note"] = "a note beyond fourteen bytes \"377\"\n" }, -- [378]
	{ ["id"] = 379, ["at"] = 1760000378, ["zone"] = "Duskwood", ["x"] = 15.11, ["note"] = "a note beyond fourteen bytes \"378\"\n" }, -- [379]
	{ ["id"] = 380, ["at"] = 1760000379, ["zone"] = "Duskwood", ["x"] = 63.13, ["note"] = "a note beyond fourteen bytes \"379\"\n" }, -- [380]
	{ ["id"] = 381, ["at"] = 1760000380, ["zone"] = "Duskwood", ["x"] = 50.58, ["note"] = "a note beyond fourteen bytes \"380\"\n" }, -- [381]
	{ ["id"] = 382, ["at"] = 1760000381, ["zone"] = "Duskwood", ["x"] = 91.04, ["note"] = "a note beyond fourteen bytes \"381\"\n" }, -- [382]
	{ ["id"] = 383, ["at"] = 1760000382, ["zone"] = "Duskwood", ["x"] = 55.49, ["note"] = "a note beyond fourteen bytes \"382\"\n" }, -- [383]
	{ ["id"] = 384, ["at"] = 1760000383, ["zone"] = "Duskwood", ["x"] = 62.09, ["note"] = "a note beyond fourteen bytes \"383\"\n" }, -- [384]
	{ ["id"] = 385, ["at"] = 1760000384, ["zone"] = "Duskwood", ["x"] = 26.32, ["note"] = "a note beyond fourteen bytes \"384\"\n" }, -- [385]
	{ ["id"] = 386, ["at"] = 1760000385, ["zone"] = "Duskwood", ["x"] = 55.17, ["note"] = "a note beyond fourteen bytes \"385\"\n" }, -- [386]
	{ ["id"] = 387, ["at"] = 1760000386, ["zone"] = "Duskwood", ["x"] = 25.42, ["note"] = "a note beyond fourteen bytes \"386\"\n" }, -- [387]
	{ ["id"] = 388, ["at"] = 1760000387, ["zone"] = "Duskwood", ["x"] = 75.06, ["note"] = "a note beyond fourteen bytes \"387\"\n" }, -- [388]
	{ ["id"] = 389, ["at"] = 1760000388, ["zone"] = "Duskwood", ["x"] = 51.70, ["note"] = "a note beyond fourteen bytes \"388\"\n" }, -- [389]
	{ ["id"] = 390, ["at"] = 1760000389, ["zone"] = "Duskwood", ["x"] = 13.38, ["note"] = "a note beyond fourteen bytes \"389\"\n" }, -- [390]
	{ ["id"] = 391, ["at"] = 1760000390, ["zone"] = "Duskwood", ["x"] = 23.44, ["note"] = "a note beyond fourteen bytes \"390\"\n" }, -- [391]
	{ ["id"] = 392, ["at"] = 1760000391, ["zone"] = "Duskwood", ["x"] = 37.12, ["note"] = "a note beyond fourteen bytes \"391\"\n" }, -- [392]
	{ ["id"] = 393, ["at"] = 1760000392, ["zone"] = "Duskwood", ["x"] = 73.68, ["note"] = "a note beyond fourteen bytes \"392\"\n" }, -- [393]
	{ ["id"] = 394, ["at"] = 1760000393, ["zone"] = "Duskwood", ["x"] = 17.93, ["note"] = "a note beyond fourteen bytes \"393\"\n" }, -- [394]
	{ ["id"] = 395, ["at"] = 1760000394, ["zone"] = "Duskwood", ["x"] = 71.33, ["note"] = "a note beyond fourteen bytes \"394\"\n" }, -- [395]
	{ ["id"] = 396, ["at"] = 1760000395, ["zone"] = "Duskwood", ["x"] = 65.50, ["note"] = "a note beyond fourteen bytes \"395\"\n" }, -- [396]
	{ ["id"] = 397, ["at"] = 1760000396, ["zone"] = "Duskwood", ["x"] = 8.52, ["note"] = "a note beyond fourteen bytes \"396\"\n" }, -- [397]
	{ ["id"] = 398, ["at"] = 1760000397, ["zone"] = "Duskwood", ["x"] = 66.80, ["note"] = "a note beyond fourteen bytes \"397\"\n" }, -- [398]
	{ ["id"] = 399, ["at"] = 1760000398, ["zone"] = "Duskwood", ["x"] = 9.12, ["note"] = "a note beyond fourteen bytes \"398\"\n" }, -- [399]
	{ ["id"] = 400, ["at"] = 1760000399, ["zone"] = "Duskwood", ["x"] = 12.48, ["note"] = "a note beyond fourteen bytes \"399\"\n" }, -- [400]
}
Mixed = { [3] = 3, [1] = 1, [2] = 2, 4, 5, a = nil, [2.0] = 20 }
