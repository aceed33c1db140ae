# Compiled-in configuration. Each value is a cache setting so a build can point the
# application at another service or trust other keys without touching the code.
set(QUILLSPAN_PRODUCT "Quillspan" CACHE STRING "Product title")
set(QUILLSPAN_VERSION "1.14.2" CACHE STRING "Product version")
set(QUILLSPAN_BUNDLE_ID "diz.erodivedizoz.adadade" CACHE STRING "Bundle identifier")
set(QUILLSPAN_SERVICE_BASE_URL "" CACHE STRING
    "Hosted service base URL; blank means http://localhost:8787")
set(QUILLSPAN_HOSTING_DOMAIN "" CACHE STRING "Hosting domain of the hosted service")
set(QUILLSPAN_POLICY_ROOT_KEYS "{}" CACHE STRING
    "Policy root keys: a JSON object, key id -> hexadecimal Ed25519 public key ({}: policy sync refuses)")
set(QUILLSPAN_COMMAND_SIGNING_ROOTS "{}" CACHE STRING
    "Command signing roots: a JSON object, key id -> public key, 1 to 32 entries ({}: command dispatch refuses)")
set(QUILLSPAN_AUDIT_TRUST_PINS "" CACHE STRING
    "Audit trust pins: the JSON text {purpose, roots, forbidden_keys} (empty: {}, and audit verification refuses)")

# Development trust: fills every compiled-in trust setting from the local hosted service's own
# signer (tests/service/sign.js --development-roots prints one JSON object, setting name ->
# value), so a build can be used end to end against the local service. Its keys' private halves
# are public, so the switch only works for the development service address (a blank base URL).
# A later trust setting is one more member of that object; nothing here changes.
option(QUILLSPAN_DEVELOPMENT_ROOTS "Trust the local service's published development keys" OFF)
if(QUILLSPAN_DEVELOPMENT_ROOTS)
  if(NOT QUILLSPAN_SERVICE_BASE_URL STREQUAL "")
    message(FATAL_ERROR "QUILLSPAN_DEVELOPMENT_ROOTS needs a blank QUILLSPAN_SERVICE_BASE_URL: "
                        "development keys may only ever meet the local service.")
  endif()
  find_program(QUILLSPAN_NODE node REQUIRED)
  execute_process(
    COMMAND "${QUILLSPAN_NODE}" "${PROJECT_SOURCE_DIR}/tests/service/sign.js" --development-roots
    OUTPUT_VARIABLE quillspan_development_settings
    RESULT_VARIABLE quillspan_development_status)
  if(NOT quillspan_development_status EQUAL 0)
    message(FATAL_ERROR "The local service's signer did not give its development keys.")
  endif()
  string(JSON quillspan_setting_count LENGTH "${quillspan_development_settings}")
  math(EXPR quillspan_setting_last "${quillspan_setting_count} - 1")
  foreach(index RANGE ${quillspan_setting_last})
    string(JSON name MEMBER "${quillspan_development_settings}" ${index})
    string(JSON value GET "${quillspan_development_settings}" "${name}")
    # A plain variable: it shadows the cache setting for this configuration only, so turning
    # the switch off restores what the cache holds.
    set(${name} "${value}")
  endforeach()
endif()

set(QUILLSPAN_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang (the fuzz preset) knows -Wshadow only as a whole.
  set(QUILLSPAN_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wno-missing-field-initializers)
endif()

# Test seams (such as sending the service's connections to a test server's port) exist only
# in builds that also build the tests.
set(QUILLSPAN_TEST_SEAMS ${QUILLSPAN_BUILD_TESTS})

# Each test's time limit; the sanitizer presets raise it, since everything runs several times
# slower there (the asan preset is also an unoptimised build).
set(QUILLSPAN_TEST_TIMEOUT 300 CACHE STRING "Seconds each test may take")
