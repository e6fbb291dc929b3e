package main

import (
	"net"
	"net/http"
	"time"

	"github.com/gorilla/websocket"
)

const (
	// Time allowed to write one message to the browser.
	writeWait = 10 * time.Second
	// Time allowed to read the next pong from the browser.
	pongWait = 60 * time.Second
	// Pings go out this often; less than pongWait.
	pingPeriod = pongWait * 9 / 10
	// The page sends nothing that matters; anything large is not a page.
	maxMessageSize = 512
	// Messages waiting for one browser, as in the chat example: over a minute of pushes and
	// time messages.
	sendQueue = 256
)

var upgrader = websocket.Upgrader{
	ReadBufferSize:  1024,
	WriteBufferSize: 1024,
	// The page may be served from anywhere, as with tarny-server and the Node peer.
	CheckOrigin: func(*http.Request) bool { return true },
}

// client is one browser: the hub queues messages on send, and one goroutine writes them.
type client struct {
	hub     *hub
	conn    *websocket.Conn
	address string
	send    chan *websocket.PreparedMessage
}

// readPump reads (and drops) what the browser sends, so that pongs and the close are seen.
func (c *client) readPump() {
	defer func() {
		c.hub.unregister <- c
		c.conn.Close()
	}()
	c.conn.SetReadLimit(maxMessageSize)
	c.conn.SetReadDeadline(time.Now().Add(pongWait))
	c.conn.SetPongHandler(func(string) error {
		return c.conn.SetReadDeadline(time.Now().Add(pongWait))
	})
	for {
		if _, _, err := c.conn.NextReader(); err != nil {
			return
		}
	}
}

// writePump is the connection's only writer: every message it takes from the queue goes out
// as one text frame, each within writeWait.
func (c *client) writePump() {
	ticker := time.NewTicker(pingPeriod)
	defer func() {
		ticker.Stop()
		c.conn.Close()
	}()
	for {
		select {
		case message, ok := <-c.send:
			c.conn.SetWriteDeadline(time.Now().Add(writeWait))
			if !ok {
				// The hub dropped this browser.
				c.conn.WriteMessage(websocket.CloseMessage, []byte{})
				return
			}
			if err := c.conn.WritePreparedMessage(message); err != nil {
				return
			}
		case <-ticker.C:
			c.conn.SetWriteDeadline(time.Now().Add(writeWait))
			if err := c.conn.WriteMessage(websocket.PingMessage, nil); err != nil {
				return
			}
		}
	}
}

// serveWs upgrades a request for /ws and registers the browser with the hub.
func serveWs(h *hub, w http.ResponseWriter, r *http.Request) {
	conn, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return // the upgrader has answered the request
	}
	address, _, err := net.SplitHostPort(r.RemoteAddr)
	if err != nil {
		address = r.RemoteAddr
	}
	c := &client{hub: h, conn: conn, address: address,
		send: make(chan *websocket.PreparedMessage, sendQueue)}
	h.register <- c
	go c.writePump()
	go c.readPump()
}
