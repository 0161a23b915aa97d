// API keys the recognition tests send to their stand-ins. None of them may ever show up in a
// log line or an error reply; the log check in secrets_check.cpp looks for each.
#pragma once

namespace mwk::testing {

inline constexpr const char* QWEN_TEST_KEY = "sk-qwen7f3a9c2e5b8d4f6a1c0e9b7d";
inline constexpr const char* DEEPSEEK_TEST_KEY = "sk-dsk4e8b1f6a3c9d2e7b5a0f8c1d";
inline constexpr const char* TEST_KEYS[] = {QWEN_TEST_KEY, DEEPSEEK_TEST_KEY};

}  // namespace mwk::testing
