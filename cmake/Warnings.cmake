# The warnings every target of ours builds with, the fuzz project's too: link
# darozo32_warnings. DAROZO32_WARNINGS_AS_ERRORS adds -Werror.
add_library(darozo32_warnings INTERFACE)
target_compile_options(darozo32_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                       $<$<BOOL:${DAROZO32_WARNINGS_AS_ERRORS}>:-Werror>)
