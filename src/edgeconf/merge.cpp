#include "edgeconf/config.hpp"

namespace pavix::edgeconf {

CCConfig Site::MergeCC(edgeconf::Global global) const { return CC ? *CC : global.CC; }
WAFConfig Site::MergeWAF(edgeconf::Global global) const { return global.WAF; }

}  // namespace pavix::edgeconf
