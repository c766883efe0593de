# Every outside library the program uses, found once; folders link what they need.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xcomposite xfixes xdamage xres)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo fontconfig)
pkg_check_modules(IMAGE REQUIRED IMPORTED_TARGET libjpeg libpng)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(AOM REQUIRED IMPORTED_TARGET aom)
pkg_check_modules(DAV1D REQUIRED IMPORTED_TARGET dav1d)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(VA REQUIRED IMPORTED_TARGET libva libva-drm)
# Look-alike names: the confusable skeletons and restriction levels of ICU,
# loaded when first used (its headers only at build time).
pkg_check_modules(ICU REQUIRED icu-uc icu-i18n)
# Stack walking for the crash report: libunwind's generic library only. The
# base library also defines the _Unwind_* entry points; linked directly it
# would take C++ exception unwinding over from the compiler's runtime.
find_library(UNWIND_GENERIC_LIBRARY unwind-generic REQUIRED)
pkg_check_modules(DW REQUIRED IMPORTED_TARGET libdw)

# libwebrtc. Its archive was built with internal checks on: every user of its
# headers must see DCHECK_ALWAYS_ON or Release builds corrupt the heap. It
# carries its own libyuv and openh264; the system copies must never be linked
# beside it. Link this target, never tg_owt::tg_owt directly.
find_package(tg_owt REQUIRED)
add_library(halvit_webrtc INTERFACE)
target_link_libraries(halvit_webrtc INTERFACE tg_owt::tg_owt)
target_compile_definitions(halvit_webrtc INTERFACE DCHECK_ALWAYS_ON)
