# cmake -DINPUT=<pem bundle> -DOUTPUT=<cpp> -P EmbedCaBundle.cmake
# Writes a translation unit holding the root-certificate bundle as one raw string literal, so the
# daemon trusts the same roots wherever it runs, whatever the host's certificate store holds.
file(READ "${INPUT}" _pem)
set(_delim "ostrad_ca_pem")
string(FIND "${_pem}" ")${_delim}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
string(FIND "${_pem}" "-----BEGIN CERTIFICATE-----" _any)
if(_any EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <string_view>\n"
"namespace ostrad::tls::detail {\n"
"extern const std::string_view kBuiltinRootsPem;\n"
"const std::string_view kBuiltinRootsPem = R\"${_delim}(${_pem})${_delim}\";\n"
"}  // namespace ostrad::tls::detail\n")
