# Deployment settings: every value that differs between deployments lives here and reaches the
# code through one generated header, <ostrad/deploy_settings.hpp>.
set(OSTRAD_TOKEN_PREFIX "cv_enroll_" CACHE STRING "Beginning of every enrollment token")
set(OSTRAD_DEFAULT_CONTROL_PLANE_URL "https://api.corvane.example" CACHE STRING "Default control-plane URL")
set(OSTRAD_DEFAULT_RELAY_URL "wss://relay.corvane.example" CACHE STRING "Default relay URL")
set(OSTRAD_DOWNLOAD_HOST "dl.corvane.example" CACHE STRING "Download host")
set(OSTRAD_DEFAULT_MANIFEST_URL "https://dl.corvane.example/manifest.json" CACHE STRING "Default update manifest URL")
set(OSTRAD_SESSION_CONTEXT_TAG "corvane-relay-session-proof" CACHE STRING "Session-handshake context tag (27 characters)")
set(OSTRAD_DEV_CONTEXT_TAG "corvane-dev-relay-handshake-1" CACHE STRING "Dev-handshake context tag (29 characters)")
set(OSTRAD_LOG_ENV "OSTRAD_LOG" CACHE STRING "Log-filter environment variable")
set(OSTRAD_WORKER_THREADS_ENV "OSTRAD_WORKER_THREADS" CACHE STRING "Worker-count environment variable")
set(OSTRAD_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "Root certificates embedded at build time")

string(LENGTH "${OSTRAD_TOKEN_PREFIX}" _len)
if(NOT _len EQUAL 10)
  message(FATAL_ERROR "OSTRAD_TOKEN_PREFIX must be 10 characters")
endif()
string(LENGTH "${OSTRAD_SESSION_CONTEXT_TAG}" _len)
if(NOT _len EQUAL 27)
  message(FATAL_ERROR "OSTRAD_SESSION_CONTEXT_TAG must be 27 characters")
endif()
string(LENGTH "${OSTRAD_DEV_CONTEXT_TAG}" _len)
if(NOT _len EQUAL 29)
  message(FATAL_ERROR "OSTRAD_DEV_CONTEXT_TAG must be 29 characters")
endif()

set(OSTRAD_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/deploy_settings.hpp.in"
               "${OSTRAD_GENERATED_DIR}/ostrad/deploy_settings.hpp" @ONLY)
