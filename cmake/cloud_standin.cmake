# The stand-in for the vendor's cloud: an HTTPS server on loopback that tests (and a local demo)
# sign in against. Built with the tests.
if(KALVORO_BUILD_TESTS)
  file(GLOB KALVORO_CLOUD_STANDIN_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/support/programs/cloud_standin/*.cpp)
  add_executable(kalvoro-cloud-standin ${KALVORO_CLOUD_STANDIN_SOURCES})
  target_link_libraries(kalvoro-cloud-standin PRIVATE
    OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt Boost::headers Threads::Threads)
  # The test program finds it beside itself; make sure it is there whenever the tests are built.
  cmake_language(DEFER CALL add_dependencies kalvoro_tests kalvoro-cloud-standin)
endif()
