package main

import (
	"time"

	"github.com/gorilla/websocket"
)

// hub holds the connected browsers and hands each broadcast to every browser's writer. One
// goroutine owns the set, as in gorilla/websocket's chat example, so nothing here is locked.
type hub struct {
	rule      arrivalRule
	fullState []*websocket.PreparedMessage
	arrivals  *arrivalBuckets
	now       func() time.Time // the buckets' clock; a test stops it

	clients    map[*client]bool
	broadcast  chan []*websocket.PreparedMessage
	register   chan *client
	unregister chan *client
}

func newHub(rule arrivalRule, fullState []*websocket.PreparedMessage) *hub {
	return &hub{
		rule:       rule,
		fullState:  fullState,
		arrivals:   newArrivalBuckets(),
		now:        time.Now,
		clients:    make(map[*client]bool),
		broadcast:  make(chan []*websocket.PreparedMessage),
		register:   make(chan *client),
		unregister: make(chan *client),
	}
}

func (h *hub) run() {
	for {
		select {
		case c := <-h.register:
			// Registered first, so that a broadcast of the full state reaches the newcomer too.
			h.clients[c] = true
			if h.rule == arrivalEveryone && h.arrivals.admit(c.address, h.now()) {
				h.sendToAll(h.fullState)
			} else {
				h.sendTo(c, h.fullState)
			}
		case c := <-h.unregister:
			if h.clients[c] {
				delete(h.clients, c)
				close(c.send)
			}
		case messages := <-h.broadcast:
			h.sendToAll(messages)
		}
	}
}

func (h *hub) sendToAll(messages []*websocket.PreparedMessage) {
	for c := range h.clients {
		h.sendTo(c, messages)
	}
}

// sendTo queues messages for one browser. A browser whose queue is full does not keep up and
// is dropped: its writer sends what it has, then closes the connection.
func (h *hub) sendTo(c *client, messages []*websocket.PreparedMessage) {
	for _, m := range messages {
		select {
		case c.send <- m:
		default:
			delete(h.clients, c)
			close(c.send)
			return
		}
	}
}
