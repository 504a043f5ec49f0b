# What a build is and where it installs, for the programs to say: the version that every
# --version prints and the installed paths that messages point users to. Generated into
# generated/kestrel_build_info.h of the build tree; link kestrel_build_info to include it.
include(GNUInstallDirs)

# udev reads rules from /etc, /run, /usr/local/lib and /usr/lib (and /lib); a rule in its
# lib/udev/rules.d below the prefix is therefore found for the prefixes /usr and /usr/local.
set(KESTREL_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING
    "Folder of the udev rule, relative to the install prefix (or absolute)")
set(KESTREL_UDEV_RULE 60-kestrel-ft232r.rules)
if(IS_ABSOLUTE "${KESTREL_INSTALL_UDEVRULESDIR}")
    set(KESTREL_INSTALL_FULL_UDEVRULESDIR "${KESTREL_INSTALL_UDEVRULESDIR}")
else()
    set(KESTREL_INSTALL_FULL_UDEVRULESDIR
        "${CMAKE_INSTALL_PREFIX}/${KESTREL_INSTALL_UDEVRULESDIR}")
endif()
cmake_path(NORMAL_PATH KESTREL_INSTALL_FULL_UDEVRULESDIR)
string(REGEX REPLACE "/$" "" KESTREL_INSTALL_FULL_UDEVRULESDIR
       "${KESTREL_INSTALL_FULL_UDEVRULESDIR}")
set(KESTREL_UDEV_READS_RULE false)
if(KESTREL_INSTALL_FULL_UDEVRULESDIR MATCHES
   "^(/etc/udev|/run/udev|/usr/local/lib/udev|/usr/lib/udev|/lib/udev)/rules\\.d$")
    set(KESTREL_UDEV_READS_RULE true)
endif()

# Trusted keys of firmware bundles: a fixed system folder, whatever the prefix, so that a
# maker's package can put its key where every installed kestrel looks.
set(KESTREL_KEYS_DIR "/etc/kestrel/keys.d" CACHE PATH
    "Folder of the public keys that firmware bundles may be signed with")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
               ${CMAKE_BINARY_DIR}/generated/kestrel_build_info.h @ONLY)
add_library(kestrel_build_info INTERFACE)
target_include_directories(kestrel_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)
