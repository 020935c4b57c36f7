# The certificate built into the runner is a build input. TOLVANE_CERTIFICATE
# names a DER file; without it the build makes a development RSA-2048 key and
# a self-signed SHA-256 certificate in the build tree with openssl and embeds
# that. No private key is ever part of the sources.
#
# Sets, for the tests (in the including scope and its parent):
#   TOLVANE_CERTIFICATE_DER  the certificate that is built in
#   TOLVANE_SIGNING_KEY      its private key (PEM), or empty when unknown
# and the target tolvane_certificate that makes both.

set(TOLVANE_CERTIFICATE "" CACHE FILEPATH
    "DER X.509 certificate (RSA key) built into the runner; empty: a development certificate made in the build tree")
set(TOLVANE_CERTIFICATE_KEY "" CACHE FILEPATH
    "Private key (PEM) of TOLVANE_CERTIFICATE; only the tests use it, to sign their programs")

find_program(TOLVANE_OPENSSL openssl)
set(_cert_dir ${CMAKE_BINARY_DIR}/certificate)
file(MAKE_DIRECTORY ${_cert_dir})

if(TOLVANE_CERTIFICATE)
  get_filename_component(_cert ${TOLVANE_CERTIFICATE} ABSOLUTE)
  if(NOT EXISTS ${_cert})
    message(FATAL_ERROR "TOLVANE_CERTIFICATE: no such file: ${_cert}")
  endif()
  # A wrong input is better found now than as a fault at the first check.
  if(TOLVANE_OPENSSL)
    execute_process(COMMAND ${TOLVANE_OPENSSL} x509 -inform DER -in ${_cert} -noout -text
                    OUTPUT_VARIABLE _text ERROR_VARIABLE _error RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "TOLVANE_CERTIFICATE: ${_cert} is no DER X.509 certificate: ${_error}")
    endif()
    if(NOT _text MATCHES "Public Key Algorithm: rsaEncryption")
      message(FATAL_ERROR "TOLVANE_CERTIFICATE: the key of ${_cert} is not an RSA key")
    endif()
  endif()
  set(_key "")
  if(TOLVANE_CERTIFICATE_KEY)
    get_filename_component(_key ${TOLVANE_CERTIFICATE_KEY} ABSOLUTE)
    if(NOT EXISTS ${_key})
      message(FATAL_ERROR "TOLVANE_CERTIFICATE_KEY: no such file: ${_key}")
    endif()
  else()
    message(STATUS "TOLVANE_CERTIFICATE is set without TOLVANE_CERTIFICATE_KEY: "
                   "the tests that sign programs for the built-in certificate will be skipped")
  endif()
  add_custom_target(tolvane_certificate)
else()
  if(NOT TOLVANE_OPENSSL)
    message(FATAL_ERROR "openssl not found: it makes the development certificate (or set TOLVANE_CERTIFICATE)")
  endif()
  set(_cert ${_cert_dir}/development-certificate.der)
  set(_key ${_cert_dir}/development-key.pem)
  add_custom_command(
    OUTPUT ${_cert} ${_key}
    COMMAND ${TOLVANE_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out ${_key}
    COMMAND ${TOLVANE_OPENSSL} req -x509 -key ${_key} -sha256 -days 36500
            -subj "/CN=tolvane-runas development" -outform DER -out ${_cert}
    COMMENT "Making the development signing key and certificate"
    VERBATIM)
  add_custom_target(tolvane_certificate DEPENDS ${_cert} ${_key})
endif()

add_custom_command(
  OUTPUT ${_cert_dir}/builtin_certificate.cpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_cert} -DOUTPUT=${_cert_dir}/builtin_certificate.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/embed-bytes.cmake
  DEPENDS ${_cert} ${CMAKE_SOURCE_DIR}/cmake/embed-bytes.cmake
  COMMENT "Embedding the built-in certificate"
  VERBATIM)
target_sources(tolvane_core PRIVATE ${_cert_dir}/builtin_certificate.cpp)
add_dependencies(tolvane_core tolvane_certificate)

set(TOLVANE_CERTIFICATE_DER ${_cert})
set(TOLVANE_SIGNING_KEY ${_key})
set(TOLVANE_CERTIFICATE_DER ${_cert} PARENT_SCOPE)
set(TOLVANE_SIGNING_KEY ${_key} PARENT_SCOPE)
