// The certificate-table reader over arbitrary file contents (a PE file, or this system's table
// appended with its trailer): the table lies outside an executable's signed bytes, so any of its
// lengths may be hostile.
#include <cstddef>
#include <cstdint>

#include "bootstrapper/certificate_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bootstrapper::MemoryCertificateSource source(data, size);
  Bootstrapper::CertificateTable table;
  table.Read(source);
  table.MetadataText();
  table.Reasons();
  table.Clear();
  return 0;
}
