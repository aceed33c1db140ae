# Compiled-in configuration. Each value is a cache setting so a build can point the
# application at another service or trust other keys without touching the code.
set(QUILLSPAN_PRODUCT "Quillspan" CACHE STRING "Product title")
set(QUILLSPAN_VERSION "1.14.2" CACHE STRING "Product version")
set(QUILLSPAN_BUNDLE_ID "diz.erodivedizoz.adadade" CACHE STRING "Bundle identifier")
set(QUILLSPAN_SERVICE_BASE_URL "" CACHE STRING
    "Hosted service base URL; blank means http://localhost:8787")
set(QUILLSPAN_HOSTING_DOMAIN "" CACHE STRING "Hosting domain of the hosted service")
set(QUILLSPAN_POLICY_ROOT_KEYS "" CACHE STRING
    "Policy root keys, key_id=base64 pairs separated by ';' (empty: policy sync refuses)")
set(QUILLSPAN_AUDIT_TRUST_PINS "" CACHE STRING
    "Audit trust pins, key_id=base64 pairs separated by ';' (empty: audit verification refuses)")

set(QUILLSPAN_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang (the fuzz preset) knows -Wshadow only as a whole.
  set(QUILLSPAN_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wno-missing-field-initializers)
endif()

# Test seams (such as sending the service's connections to a test server's port) exist only
# in builds that also build the tests.
set(QUILLSPAN_TEST_SEAMS ${QUILLSPAN_BUILD_TESTS})
