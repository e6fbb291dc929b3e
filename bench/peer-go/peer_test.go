package main

import (
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
)

func TestTimeMessageCarriesTheDateAtLocalMidnight(t *testing.T) {
	const midnightUTC = 1700006400 // 2023-11-15 00:00:00 UTC
	plusTwo := time.FixedZone("UTC+2", 2*60*60)
	cases := []struct {
		second int64
		zone   *time.Location
		want   string
	}{
		{midnightUTC, time.UTC, `{"time":1700006400,"date":1700006400}`},
		{midnightUTC + 1, time.UTC, `{"time":1700006401}`},
		{midnightUTC - 1, time.UTC, `{"time":1700006399}`},
		{midnightUTC, plusTwo, `{"time":1700006400}`},
		{midnightUTC - 2*60*60, plusTwo, `{"time":1699999200,"date":1699999200}`},
	}
	for _, c := range cases {
		if got := timeMessage(c.second, c.zone); got != c.want {
			t.Errorf("timeMessage(%d, %s) = %s, want %s", c.second, c.zone, got, c.want)
		}
	}
}

func TestFullStateTextsFollowTheNodePeer(t *testing.T) {
	s := state{
		Weather:            [][2]string{{"home", `{"t":1}`}, {"garden", `{"t":2}`}},
		Accuracy:           "9901",
		PlatformOS:         "debian",
		PlatformVersion:    "2.2.0",
		ExternalDataMethod: "direct",
	}
	want := []string{`{"home":{"t":1}}`, `{"garden":{"t":2}}`, `{"accuracy":9901}`,
		`{"platform_os":"debian"}`, `{"platform_version":"2.2.0"}`,
		`{"external_data_method":"direct"}`, `{"external_data_url":""}`,
		`{"buienradar":"data:image/png;base64,iVBORw=="}`}
	got := fullStateTexts(s, []byte{0x89, 'P', 'N', 'G'})
	if strings.Join(got, "\n") != strings.Join(want, "\n") {
		t.Errorf("full state:\n%s\nwant:\n%s", strings.Join(got, "\n"), strings.Join(want, "\n"))
	}
}

// A peer on loopback with a two-message full state, its clock stopped so that the arrival
// buckets do not refill while the test runs.
func startPeer(t *testing.T, rule arrivalRule) (*hub, string) {
	h := newHub(rule, prepare(`{"accuracy":9901}`, `{"buienradar":"data:image/png;base64,AA=="}`))
	stopped := time.Unix(1700000000, 0)
	h.now = func() time.Time { return stopped }
	go h.run()
	server := httptest.NewServer(handler(h))
	t.Cleanup(server.Close)
	return h, server.URL
}

func dial(t *testing.T, url string) *websocket.Conn {
	conn, _, err := websocket.DefaultDialer.Dial("ws"+strings.TrimPrefix(url, "http")+"/ws", nil)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { conn.Close() })
	return conn
}

func readText(t *testing.T, conn *websocket.Conn) string {
	conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	kind, text, err := conn.ReadMessage()
	if err != nil {
		t.Fatal(err)
	}
	if kind != websocket.TextMessage {
		t.Fatalf("a message of type %d, want text", kind)
	}
	return string(text)
}

// readFullState reads one full-state push: the accuracy, then the radar image.
func readFullState(t *testing.T, conn *websocket.Conn) {
	for _, prefix := range []string{`{"accuracy"`, `{"buienradar"`} {
		if text := readText(t, conn); !strings.HasPrefix(text, prefix) {
			t.Fatalf("got %.40s, want a message starting %s", text, prefix)
		}
	}
}

func TestArrivalsBringTheFullStateToWhomTheRuleSays(t *testing.T) {
	cases := []struct {
		name   string
		rule   arrivalRule
		pushes int // full-state pushes the first browser gets for the five arrivals after it
	}{
		// The first browser took one token; four are left, the fifth newcomer is alone.
		{"everyone, within the address's burst", arrivalEveryone, 4},
		{"newcomer", arrivalNewcomer, 0},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			h, url := startPeer(t, c.rule)
			first := dial(t, url)
			readFullState(t, first)
			for i := 0; i < 5; i++ {
				readFullState(t, dial(t, url)) // every newcomer gets it
			}
			// Everything the arrivals queued for the first browser is ahead of this.
			h.broadcast <- prepare(`{"time":1700000001}`)
			for i := 0; i < c.pushes; i++ {
				readFullState(t, first)
			}
			if text := readText(t, first); text != `{"time":1700000001}` {
				t.Fatalf("got %.40s, want the time message", text)
			}
		})
	}
}

func TestABrowserWhoseQueueIsFullIsDropped(t *testing.T) {
	h := newHub(arrivalNewcomer, nil)
	slow := &client{send: make(chan *websocket.PreparedMessage, 1)}
	keeping := &client{send: make(chan *websocket.PreparedMessage, 2)}
	h.clients[slow], h.clients[keeping] = true, true
	h.sendToAll(prepare(`{"a":1}`, `{"b":2}`))
	if h.clients[slow] || !h.clients[keeping] {
		t.Fatalf("registered after the push: slow %v, keeping %v", h.clients[slow], h.clients[keeping])
	}
	<-slow.send
	if _, open := <-slow.send; open {
		t.Fatal("the dropped browser's queue is still open")
	}
}

func TestOnlyTheWebSocketPathIsServed(t *testing.T) {
	_, url := startPeer(t, arrivalNewcomer)
	for _, path := range []string{"/", "/index.html", "/ws/more"} {
		response, err := http.Get(url + path)
		if err != nil {
			t.Fatal(err)
		}
		response.Body.Close()
		if response.StatusCode != http.StatusNotFound {
			t.Errorf("GET %s: %d, want 404", path, response.StatusCode)
		}
	}
}
