require("pavix_access").access()
