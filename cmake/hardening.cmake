# Debian's hardening flags for the shipped builds (-DTARNY_HARDENING=ON): what dpkg-buildflags
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all for the architecture compiled for, less what
# it gives with hardening=-all, so that the build type keeps its own optimisation and debug
# flags and only the hardening is added (stack protector, _FORTIFY_SOURCE, format checks, RELRO
# with BIND_NOW; from dpkg 1.22, Debian 13, also stack clash protection and -fcf-protection on
# amd64 or -mbranch-protection=standard on arm64). Taken from the release's own dpkg, so each
# release's build gets that release's set.
if(TARNY_SANITIZE OR TARNY_FUZZ)
  message(FATAL_ERROR "TARNY_HARDENING is for the shipped builds, not the sanitizer or fuzz builds")
endif()
# glibc warns about _FORTIFY_SOURCE without optimisation, and -Werror makes that an error.
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(FATAL_ERROR "TARNY_HARDENING needs an optimised build type (Release, RelWithDebInfo, "
                      "MinSizeRel), not \"${CMAKE_BUILD_TYPE}\"; or -DTARNY_HARDENING=OFF "
                      "(make build HARDENING=OFF)")
endif()

find_program(TARNY_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
find_program(TARNY_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)

# The Debian architecture of the compiler's target, not of this machine: the cross build takes
# arm64's flags.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE tarny_gnu_type OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE tarny_status)
if(NOT tarny_status EQUAL 0 OR tarny_gnu_type STREQUAL "")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine failed")
endif()
# Its warning that the system's cc is for another type is kept back: nothing is built with it.
execute_process(COMMAND ${TARNY_DPKG_ARCHITECTURE} -t${tarny_gnu_type} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE TARNY_HARDENING_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE tarny_error RESULT_VARIABLE tarny_status)
if(NOT tarny_status EQUAL 0 OR TARNY_HARDENING_ARCH STREQUAL "")
  message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${tarny_gnu_type}: "
                      "${tarny_error}")
endif()

# The flags of AREA (CPPFLAGS, CXXFLAGS, LDFLAGS) with the hardening features HARDENING (+all or
# -all), as a list.
function(tarny_dpkg_buildflags out area hardening)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${hardening}
            DEB_HOST_ARCH=${TARNY_HARDENING_ARCH} ${TARNY_DPKG_BUILDFLAGS} --get ${area}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${area} failed: ${error}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# The hardening part of AREA: the flags that hardening=+all adds.
function(tarny_hardening_flags out area)
  tarny_dpkg_buildflags(with ${area} +all)
  tarny_dpkg_buildflags(without ${area} -all)
  if(without)
    list(REMOVE_ITEM with ${without})
  endif()
  set(${out} "${with}" PARENT_SCOPE)
endfunction()

tarny_hardening_flags(TARNY_HARDENING_CPPFLAGS CPPFLAGS)
tarny_hardening_flags(TARNY_HARDENING_CXXFLAGS CXXFLAGS)
tarny_hardening_flags(TARNY_HARDENING_LDFLAGS LDFLAGS)
# Without these the hardening would be missing unnoticed: dpkg-buildflags always gives them.
set(tarny_all ${TARNY_HARDENING_CPPFLAGS} ${TARNY_HARDENING_CXXFLAGS} ${TARNY_HARDENING_LDFLAGS})
foreach(required "^-D_FORTIFY_SOURCE=[1-9]$" "^-fstack-protector-strong$" "^-Wl,-z,now$")
  set(found ${tarny_all})
  list(FILTER found INCLUDE REGEX "${required}")
  if(NOT found)
    message(FATAL_ERROR "dpkg-buildflags gave no flag matching ${required} "
                        "for ${TARNY_HARDENING_ARCH}")
  endif()
endforeach()

add_compile_options(${TARNY_HARDENING_CPPFLAGS} ${TARNY_HARDENING_CXXFLAGS})
add_link_options(${TARNY_HARDENING_LDFLAGS})
list(JOIN TARNY_HARDENING_CPPFLAGS " " tarny_cpp)
list(JOIN TARNY_HARDENING_CXXFLAGS " " tarny_cxx)
list(JOIN TARNY_HARDENING_LDFLAGS " " tarny_ld)
message(STATUS "Hardening for ${TARNY_HARDENING_ARCH} (dpkg-buildflags): "
               "${tarny_cpp} ${tarny_cxx}; linking: ${tarny_ld}")
