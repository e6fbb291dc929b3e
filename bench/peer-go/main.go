// The Go peer of tarny-server for the push benchmark: the same messages on the same schedule,
// written the usual Go way with gorilla/websocket (its chat example's hub, one writer
// goroutine per connection with a bounded queue, write deadlines). A time message at each
// whole second (a timer re-armed to the next second), a full-state push every 5 s to every
// client, and on each arrival the full state to everybody (bounded per client address as
// tarny-server bounds it) or, with --arrival newcomer, to the newcomer alone.
//
//	tarny-peer-go --port 8090 --state state.json [--arrival everyone|newcomer]
//
// state.json is the Node peer's (bench/peer/server.js).
package main

import (
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"time"

	"github.com/gorilla/websocket"
)

type state struct {
	Weather            [][2]string `json:"weather"` // slug, JSON text
	Accuracy           string      `json:"accuracy"`
	PlatformOS         string      `json:"platform_os"`
	PlatformArch       string      `json:"platform_arch"`
	PlatformVersion    string      `json:"platform_version"`
	ExternalDataMethod string      `json:"external_data_method"`
	ExternalDataURL    string      `json:"external_data_url"`
	RadarPNG           string      `json:"radar_png"`
}

func loadState(path string) (state, error) {
	var s state
	text, err := os.ReadFile(path)
	if err == nil {
		err = json.Unmarshal(text, &s)
	}
	return s, err
}

// fullStateTexts are the messages of a full-state push, in the order the Node peer sends
// them, the radar image last.
func fullStateTexts(s state, radarPNG []byte) []string {
	var texts []string
	for _, w := range s.Weather {
		texts = append(texts, fmt.Sprintf(`{"%s":%s}`, w[0], w[1]))
	}
	if s.Accuracy != "" {
		texts = append(texts, fmt.Sprintf(`{"accuracy":%s}`, s.Accuracy))
	}
	for _, p := range [][2]string{{"platform_os", s.PlatformOS},
		{"platform_arch", s.PlatformArch}, {"platform_version", s.PlatformVersion}} {
		if p[1] != "" {
			texts = append(texts, fmt.Sprintf(`{"%s":"%s"}`, p[0], p[1]))
		}
	}
	texts = append(texts,
		fmt.Sprintf(`{"external_data_method":"%s"}`, s.ExternalDataMethod),
		fmt.Sprintf(`{"external_data_url":"%s"}`, s.ExternalDataURL),
		`{"buienradar":"data:image/png;base64,`+base64.StdEncoding.EncodeToString(radarPNG)+`"}`)
	return texts
}

// prepare builds each text's frame once; every client is then sent the same bytes.
func prepare(texts ...string) []*websocket.PreparedMessage {
	messages := make([]*websocket.PreparedMessage, len(texts))
	for i, text := range texts {
		m, err := websocket.NewPreparedMessage(websocket.TextMessage, []byte(text))
		if err != nil {
			log.Fatal(err)
		}
		messages[i] = m
	}
	return messages
}

// timeMessage names a whole second; at local midnight it carries the date too.
func timeMessage(second int64, zone *time.Location) string {
	t := time.Unix(second, 0).In(zone)
	if t.Hour() == 0 && t.Minute() == 0 && t.Second() == 0 {
		return fmt.Sprintf(`{"time":%d,"date":%d}`, second, second)
	}
	return fmt.Sprintf(`{"time":%d}`, second)
}

// tickSeconds broadcasts the time at each whole second: one timer, re-armed each time to the
// next second, so that it does not drift.
func tickSeconds(h *hub) {
	second := time.Now().Unix() + 1
	timer := time.NewTimer(time.Until(time.Unix(second, 0)))
	for range timer.C {
		h.broadcast <- prepare(timeMessage(second, time.Local))
		// The next whole second from now; never the same one twice, should the timer wake a
		// hair before the second it was set for.
		if now := time.Now().Unix(); now >= second {
			second = now + 1
		} else {
			second++
		}
		timer.Reset(time.Until(time.Unix(second, 0)))
	}
}

func pushFullState(h *hub) {
	for range time.NewTicker(5 * time.Second).C {
		h.broadcast <- h.fullState
	}
}

// handler serves /ws and answers 404 to everything else.
func handler(h *hub) http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/ws", func(w http.ResponseWriter, r *http.Request) { serveWs(h, w, r) })
	mux.Handle("/", http.NotFoundHandler())
	return mux
}

func main() {
	port := flag.Int("port", 8090, "port to listen on")
	statePath := flag.String("state", "state.json", "the texts and the radar image to push")
	arrival := flag.String("arrival", "everyone", "who gets the full state on an arrival: everyone or newcomer")
	flag.Parse()
	rule, ok := parseArrivalRule(*arrival)
	if !ok {
		log.Fatalf("--arrival is everyone or newcomer, not %q", *arrival)
	}
	s, err := loadState(*statePath)
	if err != nil {
		log.Fatal(err)
	}
	radarPNG, err := os.ReadFile(s.RadarPNG)
	if err != nil {
		log.Fatal(err)
	}

	h := newHub(rule, prepare(fullStateTexts(s, radarPNG)...))
	go h.run()
	listener, err := net.Listen("tcp", fmt.Sprintf(":%d", *port))
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("# peer listening on :%d\n", *port)
	go tickSeconds(h)
	go pushFullState(h)
	log.Fatal(http.Serve(listener, handler(h)))
}
