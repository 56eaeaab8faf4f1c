# Debian's names for what this project ships, for every file that speaks of
# them: the packaging, and the tool's messages that tell a user which package
# to install.

set(DAROZO32_RUNTIME_PACKAGE libdarozo32-${DAROZO32_INTERFACE_VERSION})
set(DAROZO32_DEVELOPMENT_PACKAGE libdarozo32-dev)
# Per width, what `darozo run` puts under a host: the virtual board library,
# the virtual preload and the port-grant preload (install component
# host_support).
set(DAROZO32_HOST_SUPPORT_PACKAGE darozo-host-support)
# The virtual DLLs for Windows hosts under Wine (install component
# wine_support), for every architecture.
set(DAROZO32_WINE_SUPPORT_PACKAGE darozo-wine-support)
set(DAROZO32_TOOL_PACKAGE darozo)
set(DAROZO32_PYTHON_PACKAGE python3-darozo32)

# The two widths of x86 Linux: Debian's architecture, and its multiarch
# triplet, which is also what ld.so's $LIB stands for under /usr on Debian.
set(DAROZO32_DEBIAN_ARCH_32 i386)
set(DAROZO32_DEBIAN_ARCH_64 amd64)
set(DAROZO32_MULTIARCH_32 i386-linux-gnu)
set(DAROZO32_MULTIARCH_64 x86_64-linux-gnu)
