// Events, wait-any and thread priority for the audio threads.
//
// Contract:
// - PlatformEvent is a binary event, auto-reset or manual-reset. Any thread may
//   Set, Reset or wait on it; the creator destroys it once no thread can touch
//   it any more (the owner joins its threads first).
// - An auto-reset event is consumed by exactly one waiter: a Set wakes one
//   PlatformEvent_Wait / PlatformEvent_WaitAny and the event is unsignalled
//   again. A manual-reset event stays signalled until PlatformEvent_Reset.
// - PlatformEvent_WaitAny checks the events in array order, so the first
//   signalled one wins (a command event listed first beats the buffer event).
// - PlatformThread_EnterProAudio raises the calling thread to real-time
//   scheduling, best effort: a refusal is logged once per thread and the
//   thread runs on at normal priority. It never fails the caller.
#pragma once

#include <cstdint>

struct PlatformEvent;

// Timeout value for an unbounded wait.
inline constexpr int PLATFORM_WAIT_INFINITE = -1;
// Results of the waits besides the index of the signalled event.
inline constexpr int PLATFORM_WAIT_TIMEOUT = -1;
inline constexpr int PLATFORM_WAIT_FAILED = -2;

// NULL when memory runs out.
PlatformEvent* PlatformEvent_Create(int manual_reset, int initially_set);
void PlatformEvent_Destroy(PlatformEvent* ev);
void PlatformEvent_Set(PlatformEvent* ev);
void PlatformEvent_Reset(PlatformEvent* ev);
// 0 when signalled, PLATFORM_WAIT_TIMEOUT, or PLATFORM_WAIT_FAILED (NULL event).
int PlatformEvent_Wait(PlatformEvent* ev, int timeout_ms);
// Index of the signalled event (the lowest when several are), PLATFORM_WAIT_TIMEOUT,
// or PLATFORM_WAIT_FAILED for a bad array or a NULL entry.
int PlatformEvent_WaitAny(PlatformEvent* const* events, int count, int timeout_ms);

// What EnterProAudio changed, so LeaveProAudio can put it back.
struct PlatformRtToken {
  int changed;
  int old_policy;
  int old_priority;
};

// 1 when the thread now runs real-time, 0 when it was refused or disabled by
// the SONAVEIL_NO_REALTIME environment variable. `tag` prefixes the log line.
int PlatformThread_EnterProAudio(PlatformRtToken* token, const char* tag);
void PlatformThread_LeaveProAudio(PlatformRtToken* token);
// Names the calling thread for debuggers (cut to 15 bytes).
void PlatformThread_SetName(const char* name);
