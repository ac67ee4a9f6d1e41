require("pavix_stats").log()
