# Cross build for 32-bit x86 Linux with Debian's i686-linux-gnu compilers and the :i386 packages
# of the libraries (multiarch: they live in /usr/lib/i386-linux-gnu beside the amd64 ones).
# The programs run on the build machine itself, so its tests run as they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# find_library and find_package look in the i386 directories, pkg-config reads the i386 .pc files.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(PKG_CONFIG_EXECUTABLE i686-linux-gnu-pkg-config)
