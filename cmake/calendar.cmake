# The Google OAuth client id the calendar push signs in with when the practice has stored none of its
# own. A build configuration value: a packager sets the id registered for the product, and a device
# can still store another.
set(KALVORO_GOOGLE_CALENDAR_CLIENT_ID "100000000001-kalvorocalendarpushdefaultclient.apps.googleusercontent.com"
    CACHE STRING "The built-in Google OAuth client id of the calendar push")
if(NOT KALVORO_GOOGLE_CALENDAR_CLIENT_ID MATCHES "^[0-9]+-[a-z0-9]+\\.apps\\.googleusercontent\\.com$")
  message(FATAL_ERROR "KALVORO_GOOGLE_CALENDAR_CLIENT_ID is not a Google OAuth client id: ${KALVORO_GOOGLE_CALENDAR_CLIENT_ID}")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/domains/calendar/settings.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KALVORO_GOOGLE_CALENDAR_CLIENT_ID=\"${KALVORO_GOOGLE_CALENDAR_CLIENT_ID}\"")
