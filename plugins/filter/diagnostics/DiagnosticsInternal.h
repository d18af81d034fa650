// What the diagnostics' source files share: the source of their traces, the
// labels of the driver calls in event 1001 and the limit on a driver's length
// word. Nothing here is exported from fc.so.
#ifndef FC_PLUGINS_FILTER_DIAGNOSTICSINTERNAL_H
#define FC_PLUGINS_FILTER_DIAGNOSTICSINTERNAL_H

#include <cstdint>

namespace Filter {
namespace Diagnostics {

inline constexpr char kSource[] = "plugins/filter/Diagnostics";

// The labels of the driver calls, as event 1001 names them.
inline constexpr wchar_t kBlacklistLabel[] = L"BLACKLIST_ADD";
inline constexpr wchar_t kConnStatesLabel[] = L"GET_CONN_STATES";
inline constexpr wchar_t kVariableLabel[] = L"GET_VARIABLE";
inline constexpr wchar_t kStatsLabel[] = L"GET_STATS";
inline constexpr wchar_t kConnTrackLabel[] = L"GET_CONN_TRACK";
inline constexpr wchar_t kProfileLabel[] = L"zqi_get_profile_stats()";

// The largest blacklist or rule profile, in bytes, that a driver's length word
// may claim. Real lists and profiles are far smaller (a million IPv4
// addresses take 4 MiB); a claim above it is a faulty or hostile reply, and
// honouring it would hold the block and the member's copy at once, up to
// twice 4 GiB inside the agent.
inline constexpr uint32_t kDriverLengthLimit = uint32_t(64) << 20;

// True when the driver's length word `length` is within kDriverLengthLimit;
// otherwise traces the refusal under `function` and returns false.
bool driverLengthAccepted(const char* function, uint32_t length);

}  // namespace Diagnostics
}  // namespace Filter

#endif  // FC_PLUGINS_FILTER_DIAGNOSTICSINTERNAL_H
