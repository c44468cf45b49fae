#include "receiver/tolvan_asio.h"

#include "receiver/receiver_state.h"
#include "receiver/tolvan_log.h"

int tolvan_asio_open(ReceiverState* s, int gear) {
  nlog_raw("[ASIO] native DSD%d through an ASIO driver is not built yet\n", 64 << (gear - 1));
  s->asio_active.store(0);
  return -1;
}

void tolvan_asio_pump(ReceiverState*) {}

void tolvan_asio_flush(ReceiverState*) {}

void tolvan_asio_close(ReceiverState* s) {
  if (!s->asio_active.exchange(0)) return;
  s->asio_native.store(0);
  s->asio_gear.store(0);
  nlog_raw("[ASIO] session closed\n");
}
