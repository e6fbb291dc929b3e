// The full-state push: every stored value sent once to every browser, each as a message of
// its own, through the hub.
#pragma once

namespace tarny {

// Runs the four senders below in this order, as one batch. The main loop calls it every 5
// seconds; it also runs on each new WebSocket connection, and then reaches every browser.
void f_websock_send_TickerC_5sec();
// Sends the stored text of each configured weather point that has one.
void f_websock_send_weather();
// Sends the clock accuracy once the first measurement has finished.
void f_websock_send_accuracy();
// Sends the platform values that are set, then the data-source method and address.
void f_websock_send_platform();
// Sends the latest radar image once one is stored.
void f_websock_send_buienradar();

}  // namespace tarny
