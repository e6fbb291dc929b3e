// The full-state push: every stored value sent once, each as a message of its own, either to
// every browser through the hub or to one new connection alone.
#pragma once

#include "push/hub.h"
#include "push/message.h"

#include <vector>

namespace tarny {

// Broadcasts what the four senders below send, in this order, as one batch. The main loop
// calls it every 5 seconds; it also runs on new WebSocket connections as the arrival push
// allows, and then reaches every browser.
void f_websock_send_TickerC_5sec();
// Sends the stored text of each configured weather point that has one.
void f_websock_send_weather();
// Sends the clock accuracy once the first measurement has finished.
void f_websock_send_accuracy();
// Sends the platform values that are set, then the data-source method and address.
void f_websock_send_platform();
// Sends the latest radar image once one is stored.
void f_websock_send_buienradar();

// The messages of f_websock_send_TickerC_5sec, in its order and with its deliveries.
std::vector<Outgoing> full_state_messages();
// Hands the full state to `connection` only, as one batch; the other browsers get nothing.
void send_full_state_to(HubClient& connection);

}  // namespace tarny
