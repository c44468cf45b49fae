// Inside of the native DSD player, shared by native_dsd_player.cpp (control,
// driver callbacks, fill) and native_dsd_worker.cpp (the worker).
//
// Threads: [main] the control functions; [worker] the worker thread;
// [cb] the driver's callback thread. [reader] fields are guarded by
// reader_cs (the fill holds it from the seek to its last read; the worker's
// gapless switch holds it for the swap). [atomic] fields are shared freely.
// Fields the worker sets up before the driver starts and frees after the
// driver has stopped are read by the callbacks without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "output/dsd_readers.h"
#include "output/dsd_viz_cic.h"
#include "platform/asio_abi.h"
#include "platform/asio_catalogue.h"

struct DsdRateConverter;

inline constexpr int kZivMaxOut = 8;

struct ZivParams {
  std::string path;
  AsioCatalogueEntry driver;  // resolved by Ziv_Open
  int driver_index = -1;      // for the log only
};

// Converted DSD waiting for the next fill, per converter channel (LSB-first).
struct ZivConvFifo {
  uint8_t* data[2] = {};
  int cap = 0;   // bytes per channel
  int len = 0;   // bytes per channel queued
};

struct ZivState {
  // The current file [reader].
  int is_dff = 0;
  DsfReader dsf;
  DffReader dff;
  std::atomic<int> dsf_open_ok{0};
  std::atomic<int> open_failed{0};
  std::atomic<int> sw_pending{0};
  std::string sw_path;                 // [main writes before sw_pending; worker reads after]
  std::atomic<int> lead_silence_bytes{0};
  std::atomic<int> tail_silence{0};
  uint64_t bitclock = 0;               // [worker before start]
  std::atomic<uint64_t> bytes_per_ch{0};
  IASIO* asio = nullptr;               // [worker]
  void* module = nullptr;              // [worker]
  int claimed = 0;                     // [worker]
  int faulted = 0;                     // [worker] a guarded call faulted: never release or unload
  std::atomic<int> running{0};
  std::atomic<int> started{0};         // the callbacks may fill
  std::atomic<int> driver_running{0};  // the driver's start succeeded (until the teardown)
  std::atomic<int> paused{0};
  std::atomic<int> eof{0};
  std::atomic<int> exit_requested{0};
  ASIOBufferInfo buf_infos[kZivMaxOut] = {};
  ASIOCallbacks callbacks{};
  std::atomic<int> buf_size{0};
  std::atomic<int> out_channels{0};
  std::atomic<int> sample_type{0};
  std::atomic<int> post_output_ok{0};
  // Work areas of the fill, made by the worker once N is known.
  uint8_t* scratch = nullptr;          // kZivMaxOut x N: the file channels of one direct fill
  std::atomic<int> scratch_bytes{0};   // N
  uint8_t* conv_in = nullptr;          // 2 x conv_in_cap interleaved converter input
  uint8_t* conv_out = nullptr;         // 2 x conv_out_cap interleaved converter output
  uint8_t* chan_in[2] = {};            // conv_in_cap per channel
  int conv_in_cap = 0;                 // input bytes per channel one step may take
  int conv_out_cap = 0;                // output bytes per channel one step may give
  ZivConvFifo fifo;                    // [reader]
  int conv_msb_first = 0;              // the converter's input bit order
  std::atomic<int64_t> pos_bytes{0};
  std::atomic<int64_t> pending_seek{-1};
  std::atomic<int> input_dsd_rate{0};  // [worker before start; a switch keeps it]
  std::atomic<int> output_dsd_rate{0};
  std::atomic<int> mod_type{1};
  DsdRateConverter* rate_converter = nullptr;  // [reader]
  DsdVizCic viz;                       // [reader]
};

extern ZivState g_ziv;
extern std::mutex g_ziv_reader_cs;
extern std::atomic<int> g_ziv_pending_output_dsd_rate;
extern std::atomic<int> g_ziv_pending_mod_type;
// Whether the worker of the last full open is still alive.
extern std::atomic<int> g_ziv_worker_alive;
extern std::atomic<int> g_ziv_tail_ms;

// Wakes the worker's loop at once (an exit or a switch request).
void ziv_wake_worker(void);
// The worker's wait between passes (10 ms, or until woken).
void ziv_worker_wait(void);

// The worker's body; owns and frees params.
void ziv_worker(ZivParams* params);
// Clears every per-session field (the worker is gone or not started).
void ziv_state_reset(void);

// The driver callbacks (native_dsd_player.cpp).
void ziv_buffer_switch(AsioLong index, AsioBool direct);
void ziv_sample_rate_did_change(double rate);
AsioLong ziv_asio_message(AsioLong selector, AsioLong value, void* message, double* opt);
AsioTime* ziv_bsw_time_info(AsioTime* params, AsioLong index, AsioBool direct);
// One fill of buffer half `index` (callback thread; the worker's prefill).
void ziv_fill_from_dsd(int index);
// Every output half `index` with N idle bytes 0x69.
void ziv_fill_idle(int index);
uint8_t ziv_reverse_bits(uint8_t b);
// The current file's reader.
DsdReaderBase* ziv_reader(void);
uint64_t ziv_read_channel(int channel, uint8_t* buf, uint64_t bytes);
