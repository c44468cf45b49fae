// Single-instance guard: one running player per settings folder.
//
// The running instance holds an exclusive flock on
// "<folder>/Sonaveil_SingleInstance.lock" for its lifetime and listens on a
// local abstract socket whose name comes from a hash of the folder's real
// path. A second start finds the lock taken, asks the running instance to
// restore its window and learns whether a window was there to get it. When
// the lock file cannot be opened (a read-only folder), the socket alone
// decides: only one process can bind its name.
//
// Contract:
// - Acquire and Release: main thread only, Acquire at most once until
//   Release. Release stops and joins the listener thread, closes the socket
//   and drops the lock (the lock file stays; removing it would race a
//   concurrent start).
// - SetWindowReady: main thread, 1 once the window exists, 0 before it is
//   destroyed. The listener thread answers "restored" only while it is 1.
// - TakeRestoreRequest: main thread, polled every frame; only the main
//   thread touches the window. Several requests between two polls count once.
// - A forked child does not inherit the guard: its copies of the lock and
//   socket descriptors are closed and it starts with no guard.
#pragma once

// Returns 1 when this process is now the instance; 0 when another instance
// holds the folder (the restore request has then been sent, and
// *window_restored, when given, is 1 if a running window received it, 0 if
// the caller should show the "already running" box); -1 on error (folder
// missing, socket failure, or already acquired).
int SingleInstance_Acquire(const char* folder, int* window_restored);

void SingleInstance_SetWindowReady(int ready);

// Returns 1 once per restore request received, else 0.
int SingleInstance_TakeRestoreRequest(void);

// Ends the guard; does nothing when it is not held.
void SingleInstance_Release(void);

// ---- named guard ------------------------------------------------------------
// A guard by name alone, for a program without a settings folder (the Tolvan
// receiver): the process binds the abstract local socket `name` and holds it
// until ReleaseName or its end. Abstract names are scoped to the network
// namespace, so programs in private namespaces (tests) never meet. Any
// thread; one named guard per process.
// Returns 1 when this process now holds the name, 0 when another process
// holds it, -1 on error (empty or too long name, socket failure, held already).
int SingleInstance_AcquireName(const char* name);
void SingleInstance_ReleaseName(void);
