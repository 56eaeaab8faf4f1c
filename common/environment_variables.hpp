#pragma once

// The environment variables of darozo32's own that the tool and the virtual
// board read, each named here alone.
namespace darozo::common::environment {

// What a user sets. The tool's manual page describes each under ENVIRONMENT,
// and no other (tests/packaging/check_man_page.py compares them).
inline constexpr const char* virtualBase = "DAROZO32_VIRTUAL_BASE";
inline constexpr const char* virtualState = "DAROZO32_VIRTUAL_STATE";
inline constexpr const char* virtualTrace = "DAROZO32_VIRTUAL_TRACE";
inline constexpr const char* virtualTraceLimit = "DAROZO32_VIRTUAL_TRACE_LIMIT";

// What `darozo run` hands the preload it starts a host with, set by the tool
// over whatever the caller had: no user's setting.
namespace handoff {
inline constexpr const char* virtualLibrary = "DAROZO32_VIRTUAL_LIBRARY";
inline constexpr const char* portGrant = "DAROZO32_PORT_GRANT";
// --trace on the real board: where the board sits, for the begin record of
// the traced library's trace (traced/).
inline constexpr const char* tracedBoardBase = "DAROZO32_TRACED_BASE";
// run --trace on the real board: the device and inode of the trace file that
// the launcher made and checked, which the host's library then opens from
// inside its user namespace, where the owners of the folders above it no
// longer show (virtual/trace_file_linux.cpp).
inline constexpr const char* traceFileIdentity = "DAROZO32_TRACE_FILE_ID";
// run --virtual: where the host's virtual board reports the words it could
// not write out (virtual/lost_words.hpp).
inline constexpr const char* lossReport = "DAROZO32_VIRTUAL_LOSS_REPORT";
// Windows, the tool's own process: where the library it loaded keeps its
// reports for it (virtual/lost_words.hpp).
inline constexpr const char* ownLosses = "DAROZO32_VIRTUAL_OWN_LOSSES";
} // namespace handoff

} // namespace darozo::common::environment
