// VX DAC settings actions: one setting stepped to its next or previous
// option (the Config pane's rows and keys, the web console), one option set
// directly (a drop-down choice), the PCM target-rate ladder, the processing
// mode the settings give, closing the Config pane with its rate gate, and the
// changes held back while the pane is open.
//
// Contract:
// - Main thread only.
// - config_apply and config_set_option push a change to the file engine at
//   once, except what would rebuild an output while the pane is open: that
//   waits in cfg_pending_reapply for config_flush_pending_reapply, and the
//   pane's close re-arms the current file without auto-play, so the load
//   pipeline applies every setting.
// - Neither writes Config.cfg; closing the pane does (a change is never lost
//   to a crash after the pane was closed).
// - Actions on a row the model shows greyed are refused by the callers, not
//   here.
#pragma once

struct AppContext;

// Steps setting `action` (CFG_ACT_*): dir +1 next option, -1 previous.
void config_apply(AppContext* c, int action, int dir);
// Sets option `option` of visual row `row` (1..12) directly, as the row's
// option list orders them; a disabled or absent option changes nothing.
// Returns 1 when the option is now the active one.
int config_set_option(AppContext* c, int row, int option);
// Next (+1) or previous (-1) ladder rate not above max_rate (<= 0: no limit).
int pcm_target_rate_cycle(int rate, int direction, int max_rate);
// Pushes dac_target_sample_rate to the engines.
void config_apply_target_rate(AppContext* c);
// 1 when the pane is closed by the call (or was not open); 0 when it stays
// open because the user declined the lower rate the route-ceiling check
// proposed.
int config_pane_close(AppContext* c);
// The downgrade question: 1 downgrade accepted, 0 declined or no rung, -1 no
// dialog could be shown, 2 asked in the window (a Yes there takes the rung
// and closes the pane).
int confirm_rate_downgrade_dialog(AppContext* c, int cur_rate, int cap, int down_rate);
// Tests answer the question instead of a person (NULL: the dialog again).
using RateDialogFn = int (*)(AppContext* c, int cur_rate, int cap, int down_rate);
void config_set_rate_dialog(RateDialogFn fn);
// The rung the rate gate offers: the highest rate of the target's family
// not above cap, 0 when none.
int rate_gate_rung(int target, int cap);
// Frame step: the changes held back while the pane was open, once it closed.
void config_flush_pending_reapply(AppContext* c);
