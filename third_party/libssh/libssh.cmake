# libssh, compiled from Debian's source package (which scripts/install-deps.sh unpacks into
# a cache outside the tree) as a static library with five changes (libssh.patch): it reads
# the socket HALVARAN_LIBSSH_READ_SIZE bytes at a time instead of 4 KiB, the channels we
# open announce HALVARAN_LIBSSH_INITIAL_WINDOW bytes of receive window (the window the
# session actor keeps, kChannelWindow) instead of 64,000, channel data is offered to the
# data callbacks where it lies in the decrypted packet (upstream copies it into a new
# string and then into the channel's buffer before the callbacks see it),
# ssh_channel_grow_window() sends a window adjustment without reading the socket first,
# and outgoing packets are built in place (the AEAD ciphers encrypt where the packet lies,
# and the header goes into room kept in front of the payload).
# Defines halvaran::libssh: the library and its headers (the same version as Debian's, so
# the API is Debian's).
set(HALVARAN_LIBSSH_DIR "" CACHE PATH "libssh's source tree (looked for under /var/cache/halvaran/libssh when empty)")
set(HALVARAN_LIBSSH_READ_SIZE 262144 CACHE STRING "Bytes libssh reads from a session's socket per poll")
set(HALVARAN_LIBSSH_INITIAL_WINDOW 2097152)
if(NOT HALVARAN_LIBSSH_DIR)
  file(GLOB _libssh_trees LIST_DIRECTORIES true /var/cache/halvaran/libssh/libssh-*)
  foreach(_tree ${_libssh_trees})
    if(IS_DIRECTORY ${_tree})
      set(HALVARAN_LIBSSH_DIR ${_tree})
    endif()
  endforeach()
endif()
if(NOT EXISTS "${HALVARAN_LIBSSH_DIR}/src/socket.c")
  message(FATAL_ERROR "libssh's source is missing: run scripts/install-deps.sh (or set HALVARAN_LIBSSH_DIR)")
endif()

# The cache stays as Debian unpacked it: the patch goes into a copy in the build tree, made
# again whenever the source or the patch changes. The copy keeps the files' times, which
# can be older than objects built from another source, so those objects go with it.
set(_libssh_patch ${CMAKE_CURRENT_LIST_DIR}/libssh.patch)
set(_libssh_src ${CMAKE_BINARY_DIR}/libssh-src)
# An edited patch configures the build again, which makes the copy again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_libssh_patch})
file(SHA256 ${_libssh_patch} _libssh_patch_hash)
file(SHA256 ${HALVARAN_LIBSSH_DIR}/src/socket.c _libssh_socket_hash)
file(SHA256 ${HALVARAN_LIBSSH_DIR}/src/channels.c _libssh_channels_hash)
set(_libssh_stamp "${HALVARAN_LIBSSH_DIR} ${_libssh_socket_hash} ${_libssh_channels_hash} ${_libssh_patch_hash}")
set(_libssh_old_stamp "")
if(EXISTS ${_libssh_src}/.halvaran-stamp)
  file(READ ${_libssh_src}/.halvaran-stamp _libssh_old_stamp)
endif()
if(NOT _libssh_old_stamp STREQUAL _libssh_stamp)
  file(REMOVE_RECURSE ${_libssh_src} ${CMAKE_BINARY_DIR}/libssh ${CMAKE_BINARY_DIR}/libssh-ep)
  file(COPY ${HALVARAN_LIBSSH_DIR}/ DESTINATION ${_libssh_src}
    PATTERN tests EXCLUDE PATTERN examples EXCLUDE PATTERN debian EXCLUDE PATTERN .pc EXCLUDE)
  execute_process(COMMAND patch -p1 --batch --quiet -i ${_libssh_patch}
    WORKING_DIRECTORY ${_libssh_src} RESULT_VARIABLE _libssh_patched)
  if(NOT _libssh_patched EQUAL 0)
    message(FATAL_ERROR "libssh.patch does not apply to ${HALVARAN_LIBSSH_DIR}")
  endif()
  file(WRITE ${_libssh_src}/.halvaran-stamp "${_libssh_stamp}")
endif()

# libssh is configured and built as a project of its own during the build, not while this
# project configures: its configure runs some 170 compile checks one after another (15 to 30
# seconds), which as a build step overlap the compiling of the core instead of holding up
# every core. The headers the core compiles against are the patched source tree's and
# libssh_version.h, generated here from libssh's own template; only links wait for the
# library (BUILD_BYPRODUCTS tells Ninja that the archive comes from that step).
#
# Debian's options where they matter (OpenSSL, zlib, SFTP, the server parts, which the
# forwarded channels' messages and a test fixture use); no GSSAPI (nothing of ours logs in
# with Kerberos), examples or tests. The sources see neither our warnings nor -Werror, and
# only AddressSanitizer of the sanitizer build: UndefinedBehaviorSanitizer's reports inside
# someone else's C would stop our tests.
include(ExternalProject)
find_package(ZLIB REQUIRED)
file(STRINGS ${_libssh_src}/CMakeLists.txt _libssh_project REGEX "^project\\(libssh VERSION")
string(REGEX MATCH "VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ "${_libssh_project}")
set(libssh_VERSION_MAJOR ${CMAKE_MATCH_1})
set(libssh_VERSION_MINOR ${CMAKE_MATCH_2})
set(libssh_VERSION_PATCH ${CMAKE_MATCH_3})
if("${libssh_VERSION_PATCH}" STREQUAL "")
  message(FATAL_ERROR "libssh's version is not in ${_libssh_src}/CMakeLists.txt")
endif()
set(_libssh_build ${CMAKE_BINARY_DIR}/libssh)
set(_libssh_headers ${CMAKE_BINARY_DIR}/libssh-include)
configure_file(${_libssh_src}/include/libssh/libssh_version.h.cmake ${_libssh_headers}/libssh/libssh_version.h)

# What its library compiles with beyond this build's C flags: only AddressSanitizer of the
# sanitizers, no warnings, and the patch's two sizes. They go in through a file its project
# includes, as directory options: its configure checks compile with the C flags alone, as
# they would on their own.
get_directory_property(_libssh_dir_options COMPILE_OPTIONS)
set(_libssh_options -w)
foreach(_o ${_libssh_dir_options})
  if(_o STREQUAL "-fsanitize=address,undefined")
    list(APPEND _libssh_options -fsanitize=address)
  elseif(NOT _o MATCHES "^-W|^-fno-sanitize=")
    list(APPEND _libssh_options ${_o})
  endif()
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/libssh-options.cmake CONTENT
"add_compile_options(${_libssh_options})
add_compile_definitions(SSH_SOCKET_READ_SIZE=${HALVARAN_LIBSSH_READ_SIZE} SSH_CHANNEL_INITIAL_WINDOW=${HALVARAN_LIBSSH_INITIAL_WINDOW})
")
string(TOUPPER "${CMAKE_BUILD_TYPE}" _libssh_config)

# Its sources compile with -w, so its own warning flags do nothing here, yet each costs a
# test compile at every fresh configure. Their checks are answered "unsupported" in advance
# (an initial cache for its configure); the flags that change the code (-std=gnu99,
# -fno-common, _FORTIFY_SOURCE and the stack protectors) are still checked.
set(_libssh_seed "")
file(STRINGS ${_libssh_src}/CompilerChecks.cmake _checks REGEX "add_c_compiler_flag\\(\"-W")
foreach(_check ${_checks})
  string(REGEX MATCH "\"(-W[^\"]*)\"" _ "${_check}")
  set(_flag "${CMAKE_MATCH_1}")
  if(_flag MATCHES "^-Wp,")  # -Wp,-D_FORTIFY_SOURCE=2 is no warning
    continue()
  endif()
  # The result's name, as libssh's add_c_compiler_flag makes it.
  string(TOUPPER "${_flag}" _name)
  string(REGEX REPLACE "^-" "" _name "${_name}")
  string(REGEX REPLACE "(-|=| )" "_" _name "${_name}")
  string(APPEND _libssh_seed "set(WITH_${_name}_FLAG \"\" CACHE INTERNAL \"\")\n")
endforeach()
string(APPEND _libssh_seed "set(REQUIRED_FLAGS_WFORMAT \"\" CACHE INTERNAL \"\")\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/libssh-seed.cmake CONTENT "${_libssh_seed}")

set(_libssh_archive ${_libssh_build}/src/${CMAKE_STATIC_LIBRARY_PREFIX}ssh${CMAKE_STATIC_LIBRARY_SUFFIX})
ExternalProject_Add(libssh_build
  SOURCE_DIR ${_libssh_src}
  BINARY_DIR ${_libssh_build}
  PREFIX ${CMAKE_BINARY_DIR}/libssh-ep
  CMAKE_ARGS
    -C ${CMAKE_BINARY_DIR}/libssh-seed.cmake
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
    "-DCMAKE_C_FLAGS_${_libssh_config}=${CMAKE_C_FLAGS_${_libssh_config}}"
    -DCMAKE_PROJECT_libssh_INCLUDE=${CMAKE_BINARY_DIR}/libssh-options.cmake
    -DCMAKE_POLICY_DEFAULT_CMP0077=NEW
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIB=OFF
    -DWITH_GSSAPI=OFF -DWITH_ZLIB=ON -DWITH_SFTP=ON -DWITH_SERVER=ON -DWITH_EXAMPLES=OFF
    -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_NACL=OFF
    -DWITH_SYMBOL_VERSIONING=OFF
    -DFPHSA_NAME_MISMATCHED=ON  # its FindArgp's name warning is not ours to read
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ssh
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_libssh_archive}
  # The copy of the source is made again when the patch changes (above): the build then
  # looks at it again.
  BUILD_ALWAYS ON)

# Its configure reads the options file: a changed option (another read size) configures
# and builds it again.
ExternalProject_Add_StepDependencies(libssh_build configure ${CMAKE_BINARY_DIR}/libssh-options.cmake)

add_library(halvaran_libssh_archive STATIC IMPORTED GLOBAL)
set_target_properties(halvaran_libssh_archive PROPERTIES IMPORTED_LOCATION ${_libssh_archive})
add_library(halvaran_libssh INTERFACE)
target_include_directories(halvaran_libssh INTERFACE ${_libssh_src}/include ${_libssh_headers})
target_link_libraries(halvaran_libssh INTERFACE halvaran_libssh_archive OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
add_library(halvaran::libssh ALIAS halvaran_libssh)
