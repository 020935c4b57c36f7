# Writes a C++ source that defines sign::BuiltInCertificate() over the bytes
# of a file.
#   cmake -DINPUT=cert.der -DOUTPUT=builtin_certificate.cpp -P embed-bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes to a line.
set(bytes "")
set(pos 0)
while(pos LESS digits)
  string(SUBSTRING "${hex}" ${pos} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
  if(pos GREATER 0)
    string(APPEND bytes "\n    ")
  endif()
  string(APPEND bytes "${line}")
  math(EXPR pos "${pos} + 32")
endwhile()
if(size EQUAL 0)
  # An array cannot be empty; the span below is.
  set(bytes "0x00,")
endif()
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Made by the build from ${name}; not to be edited.
#include \"sign/certificate.h\"

namespace sign {

namespace {

constexpr unsigned char kCertificate[] = {
    ${bytes}
};

}  // namespace

std::span<const std::byte> BuiltInCertificate() {
  return std::as_bytes(std::span(kCertificate, ${size}));
}

}  // namespace sign
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
