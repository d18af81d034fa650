// Internals of the stand-in agent core library, shared by its sources.
// Nothing outside platform/agent includes this file.
#ifndef FC_PLATFORM_AGENT_ZQAINTERNAL_H
#define FC_PLATFORM_AGENT_ZQAINTERNAL_H

namespace ZqaSim {

// Forgets the wx log lines kept so far (ZqaLog.cpp).
__attribute__((visibility("hidden"))) void ClearLog();

}  // namespace ZqaSim

#endif
