# Release build of the add-on: one self-contained shared object for linux-x64 with glibc.
#
# Everything the add-on uses is linked in statically: gRPC, upb, c-ares, OpenSSL, zlib,
# libdeflate, lz4 and zstd from Debian 12's static archives (Debian 12 builds them as PIE code, which a shared
# object can hold once its symbols are local), abseil, re2 and libcurl built from Debian 12's
# source packages by scripts/release/deps.sh (Debian's abseil and re2 archives use local-exec
# TLS, which a shared object cannot; Debian's libcurl.a needs a dozen libraries the client has
# no use for), and the C++ runtime (-static-libstdc++). The link runs against the glibc 2.31 of ZX_SYSROOT
# (Debian 11's libc6-dev), so every versioned glibc symbol the add-on needs exists on Debian 11
# and later; compat.c supplies the few glibc 2.32+ names that Debian 12's headers lead to.
#
# Only the Node-API module entry points are exported (exports.map), and --exclude-libs,ALL
# makes every archive's symbols local, so nothing binds to the OpenSSL, zlib or zstd that
# Node exports, and nothing of ours shows in other add-ons.
#
# Included from CMakeLists.txt when ZX_STATIC_RELEASE is ON, in place of the pkg-config and
# FindCURL lookups of the dynamic development build; scripts/prebuild.js drives it.

set(ZX_SYSROOT "" CACHE PATH "glibc 2.31 link root (scripts/release/deps.sh)")
set(ZX_CURL_PREFIX "" CACHE PATH "Prefix of the static libcurl (scripts/release/deps.sh)")
set(ZX_ABSL_PREFIX "" CACHE PATH "Prefix of the PIC abseil archives (scripts/release/deps.sh)")
set(ZX_RE2_PREFIX "" CACHE PATH "Prefix of the PIC re2 archive (scripts/release/deps.sh)")
if(NOT EXISTS "${ZX_SYSROOT}/usr/lib/x86_64-linux-gnu/libc.so")
  message(FATAL_ERROR "ZX_SYSROOT does not hold a glibc link root: run scripts/prebuild.js")
endif()
foreach(prefix ZX_CURL_PREFIX ZX_ABSL_PREFIX ZX_RE2_PREFIX)
  if(NOT IS_DIRECTORY "${${prefix}}/lib")
    message(FATAL_ERROR "${prefix} does not hold built archives: run scripts/prebuild.js")
  endif()
endforeach()

# zx_static_archive(<var> <dir> <name>...): the full paths of lib<name>.a in <dir>.
function(zx_static_archive out dir)
  set(paths)
  foreach(name IN LISTS ARGN)
    set(file "${dir}/lib${name}.a")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "static archive ${file} is missing (scripts/setup.sh installs it)")
    endif()
    list(APPEND paths "${file}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# The abseil archives gRPC needs, as `pkg-config --static --libs grpc++` lists them.
execute_process(
  COMMAND pkg-config --static --libs-only-l grpc++ grpc gpr
  OUTPUT_VARIABLE ZX_GRPC_STATIC_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(ZX_GRPC_STATIC_LIBS UNIX_COMMAND "${ZX_GRPC_STATIC_LIBS}")
set(ZX_ABSL_NAMES)
foreach(flag IN LISTS ZX_GRPC_STATIC_LIBS)
  if(flag MATCHES "^-l(absl_.*)$")
    list(APPEND ZX_ABSL_NAMES "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES ZX_ABSL_NAMES)

set(ZX_DEBIAN_LIBDIR /usr/lib/x86_64-linux-gnu)
zx_static_archive(ZX_GRPC_ARCHIVES ${ZX_DEBIAN_LIBDIR} grpc++ grpc gpr upb address_sorting cares)
zx_static_archive(ZX_RE2_ARCHIVE ${ZX_RE2_PREFIX}/lib re2)
zx_static_archive(ZX_ABSL_ARCHIVES ${ZX_ABSL_PREFIX}/lib ${ZX_ABSL_NAMES})
zx_static_archive(ZX_TLS_ARCHIVES ${ZX_DEBIAN_LIBDIR} ssl crypto z)
# libdeflate (gzip of write bodies): Debian's archive, PIC. Set before CMakeLists.txt looks
# for the library, whose find_library then keeps it.
zx_static_archive(ZX_DEFLATE_ARCHIVE ${ZX_DEBIAN_LIBDIR} deflate)
set(ZX_LIBDEFLATE "${ZX_DEFLATE_ARCHIVE}" CACHE FILEPATH "libdeflate (static for the release build)" FORCE)

add_library(zx_static_grpc INTERFACE)
target_include_directories(zx_static_grpc INTERFACE /usr/include)
# abseil's archives refer to each other in no fixed order: one group resolves them all.
target_link_libraries(zx_static_grpc INTERFACE
  ${ZX_GRPC_ARCHIVES} ${ZX_RE2_ARCHIVE} "-Wl,--start-group" ${ZX_ABSL_ARCHIVES} "-Wl,--end-group"
  ${ZX_TLS_ARCHIVES} pthread dl rt)
add_library(PkgConfig::GRPCPP ALIAS zx_static_grpc)

add_library(zx_static_curl INTERFACE)
target_include_directories(zx_static_curl INTERFACE "${ZX_CURL_PREFIX}/include")
target_compile_definitions(zx_static_curl INTERFACE CURL_STATICLIB)
target_link_libraries(zx_static_curl INTERFACE "${ZX_CURL_PREFIX}/lib/libcurl.a" ${ZX_TLS_ARCHIVES})
add_library(CURL::libcurl ALIAS zx_static_curl)

find_package(Threads REQUIRED)
# A find_package(ZLIB) elsewhere takes Debian's libz.a too (CMake 3.24 and later).
set(ZLIB_USE_STATIC_LIBS ON)
# Last on every link line: OpenSSL and abseil call dlopen and dladdr, which glibc before 2.34
# keeps in libdl, and threads in libpthread.
set(CMAKE_C_STANDARD_LIBRARIES "-ldl -lpthread")
set(CMAKE_CXX_STANDARD_LIBRARIES "-ldl -lpthread")

# The same objects from any checkout folder: no source or build path in them.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

# Called on the add-on target once it exists.
function(zx_static_release_link target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/compat.c)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
  target_link_options(${target} PRIVATE
    # gcc puts its own relative library paths (the build machine's glibc) before the link
    # root's: -B and -L name the link root first.
    --sysroot=${ZX_SYSROOT}
    -B${ZX_SYSROOT}/usr/lib/x86_64-linux-gnu
    -L${ZX_SYSROOT}/usr/lib/x86_64-linux-gnu
    -L${ZX_SYSROOT}/lib/x86_64-linux-gnu
    -static-libstdc++
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map
    -Wl,--exclude-libs,ALL
    -Wl,--gc-sections
    -Wl,--hash-style=gnu
    -Wl,--build-id=sha1
    -Wl,-z,relro,-z,now,-z,noexecstack)
endfunction()
