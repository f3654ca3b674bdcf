# libssh, compiled from Debian's source package (which scripts/install-deps.sh unpacks into
# a cache outside the tree) as a static library with four changes (libssh.patch): it reads
# the socket HALVARAN_LIBSSH_READ_SIZE bytes at a time instead of 4 KiB, the channels we
# open announce HALVARAN_LIBSSH_INITIAL_WINDOW bytes of receive window (the window the
# session actor keeps, kChannelWindow) instead of 64,000, channel data is offered to the
# data callbacks where it lies in the decrypted packet (upstream copies it into a new
# string and then into the channel's buffer before the callbacks see it), and
# ssh_channel_grow_window() sends a window adjustment without reading the socket first.
# Defines halvaran::libssh: the library and its headers (the same version as Debian's, so
# the API is Debian's).
set(HALVARAN_LIBSSH_DIR "" CACHE PATH "libssh's source tree (looked for under /var/cache/halvaran/libssh when empty)")
set(HALVARAN_LIBSSH_READ_SIZE 65536 CACHE STRING "Bytes libssh reads from a session's socket per poll")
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
  file(REMOVE_RECURSE ${_libssh_src} ${CMAKE_BINARY_DIR}/libssh)
  file(COPY ${HALVARAN_LIBSSH_DIR}/ DESTINATION ${_libssh_src}
    PATTERN tests EXCLUDE PATTERN examples EXCLUDE PATTERN debian EXCLUDE PATTERN .pc EXCLUDE)
  execute_process(COMMAND patch -p1 --batch --quiet -i ${_libssh_patch}
    WORKING_DIRECTORY ${_libssh_src} RESULT_VARIABLE _libssh_patched)
  if(NOT _libssh_patched EQUAL 0)
    message(FATAL_ERROR "libssh.patch does not apply to ${HALVARAN_LIBSSH_DIR}")
  endif()
  file(WRITE ${_libssh_src}/.halvaran-stamp "${_libssh_stamp}")
endif()

# Debian's options where they matter (OpenSSL, zlib, SFTP, the server parts, which the
# forwarded channels' messages and a test fixture use); no GSSAPI (nothing of ours logs in
# with Kerberos), examples or tests. The sources see neither our warnings nor -Werror, and
# only AddressSanitizer of the sanitizer build: UndefinedBehaviorSanitizer's reports inside
# someone else's C would stop our tests.
function(halvaran_add_libssh)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(BUILD_STATIC_LIB OFF)
  set(WITH_GSSAPI OFF)
  set(WITH_ZLIB ON)
  set(WITH_SFTP ON)
  set(WITH_SERVER ON)
  set(WITH_EXAMPLES OFF)
  set(UNIT_TESTING OFF)
  set(CLIENT_TESTING OFF)
  set(SERVER_TESTING OFF)
  set(WITH_NACL OFF)
  set(WITH_SYMBOL_VERSIONING OFF)
  set(FPHSA_NAME_MISMATCHED ON)  # its FindArgp's name warning is not ours to read at every configure
  # Its sources compile with -w, so its own warning flags do nothing here, yet each costs a
  # test compile at every fresh configure (a fifth of its configure time). Their checks are
  # answered "unsupported" in advance; the flags that change the code (-std=gnu99,
  # -fno-common, _FORTIFY_SOURCE and the stack protectors) are still checked.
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
    set(WITH_${_name}_FLAG "" CACHE INTERNAL "")
  endforeach()
  set(REQUIRED_FLAGS_WFORMAT "" CACHE INTERNAL "")
  get_directory_property(_opts COMPILE_OPTIONS)
  set(_theirs)
  foreach(_o ${_opts})
    if(_o STREQUAL "-fsanitize=address,undefined")
      list(APPEND _theirs -fsanitize=address)
    elseif(NOT _o MATCHES "^-W|^-fno-sanitize=")
      list(APPEND _theirs ${_o})
    endif()
  endforeach()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_theirs}")
  add_subdirectory(${_libssh_src} ${CMAKE_BINARY_DIR}/libssh EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_opts}")
endfunction()
halvaran_add_libssh()
target_compile_options(ssh PRIVATE -w)
target_compile_definitions(ssh PRIVATE SSH_SOCKET_READ_SIZE=${HALVARAN_LIBSSH_READ_SIZE}
  SSH_CHANNEL_INITIAL_WINDOW=${HALVARAN_LIBSSH_INITIAL_WINDOW})

add_library(halvaran_libssh INTERFACE)
# libssh_version.h is generated into its build tree.
target_include_directories(halvaran_libssh INTERFACE ${CMAKE_BINARY_DIR}/libssh/include)
target_link_libraries(halvaran_libssh INTERFACE ssh)
add_library(halvaran::libssh ALIAS halvaran_libssh)
