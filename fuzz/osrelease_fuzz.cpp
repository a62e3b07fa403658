// The OS release files: any content gives a name and version without line breaks, and the
// line reader keeps within its limits.
#include "agent/common/osinfo/osinfo.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteScratch("os-release", fuzz::Text(data, size));
  osinfo::Lines lines = osinfo::readLines(path);
  for (const std::string& l : lines.lines) {
    FUZZ_CHECK(l.size() <= 65535, "a line is within the scanner's limit");
    FUZZ_CHECK(l.find('\n') == std::string::npos, "a line holds no line break");
  }
  const osinfo::NameVersion linux_nv = osinfo::parseLinuxReleaseFile(path);
  const osinfo::NameVersion centos_nv = osinfo::parseCentOsReleaseFile(path);
  for (const std::string* s : {&linux_nv.first, &linux_nv.second, &centos_nv.second}) {
    FUZZ_CHECK(s->find('\n') == std::string::npos, "a name or version holds no line break");
    FUZZ_CHECK(s->size() <= size, "a name or version comes from the file");
  }
  FUZZ_CHECK(centos_nv.first == "CentOS", "the CentOS file always names CentOS");
  return 0;
}
