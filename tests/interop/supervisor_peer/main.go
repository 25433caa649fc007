// supervisor_peer plays a relay that drives one whole daemon session, for the supervisor's
// end-to-end test: WebSocket upgrade, the relay side of the session handshake (with the Ed25519
// proof verified over its own transcript), yamux as the server, then a script on the streams:
//
//  1. accept the daemon's control stream and wait for its first heartbeat;
//  2. ask for workspace -workspace to be opened and wait for the answer;
//  3. open a "health" data stream and read the reply;
//  4. open "http" data streams carrying "GET / HTTP/1.0" until the workspace's server answers
//     (it may still be starting), and read the whole reply;
//  5. ask for the workspace to be closed, then end the session.
//
// Output on stdout, one line per event: "LISTEN <addr>", "VERIFIED", "HEARTBEAT <json>",
// "OPENED <json>", "HEALTH <json>", "HTTP <status line>", "HTTP-BYTES <n>", "DONE" or
// "FAIL <why>".
package main

import (
	"bufio"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	contextTag = flag.String("context-tag", "corvane-relay-session-proof", "session-handshake context tag")
	workspace  = flag.String("workspace", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "workspace to open")
)

var outMu sync.Mutex

func event(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

type wsConn struct {
	ws      *websocket.Conn
	reader  io.Reader
	writeMu sync.Mutex
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.reader == nil {
			kind, r, err := c.ws.NextReader()
			if err != nil {
				var ce *websocket.CloseError
				if errors.As(err, &ce) {
					return 0, io.EOF
				}
				return 0, err
			}
			if kind != websocket.BinaryMessage {
				continue
			}
			c.reader = r
		}
		n, err := c.reader.Read(p)
		if err == io.EOF {
			c.reader = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }

// readFrame reads one length-prefixed body (4-byte big-endian length).
func readFrame(r io.Reader, limit uint32) ([]byte, error) {
	var lenBuf [4]byte
	if _, err := io.ReadFull(r, lenBuf[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(lenBuf[:])
	if n > limit {
		return nil, fmt.Errorf("frame of %d bytes exceeds cap", n)
	}
	body := make([]byte, n)
	_, err := io.ReadFull(r, body)
	return body, err
}

func frame(body []byte) []byte {
	out := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(out, uint32(len(body)))
	copy(out[4:], body)
	return out
}

// muxFrame is one stream frame: the outer length, then a little-endian header length, the JSON
// header and the payload.
func muxFrame(stream uint32, kind string, payload []byte) []byte {
	hdr := fmt.Sprintf(`{"stream":%d,"kind":"%s"}`, stream, kind)
	body := make([]byte, 4+len(hdr)+len(payload))
	binary.LittleEndian.PutUint32(body, uint32(len(hdr)))
	copy(body[4:], hdr)
	copy(body[4+len(hdr):], payload)
	return frame(body)
}

type header struct {
	Stream uint32 `json:"stream"`
	Kind   string `json:"kind"`
}

func readMux(r io.Reader) (header, []byte, error) {
	var h header
	body, err := readFrame(r, 16<<20)
	if err != nil {
		return h, nil, err
	}
	if len(body) < 4 {
		return h, nil, fmt.Errorf("short frame")
	}
	hl := binary.LittleEndian.Uint32(body)
	if uint64(hl) > uint64(len(body)-4) {
		return h, nil, fmt.Errorf("bad header length")
	}
	if err := json.Unmarshal(body[4:4+hl], &h); err != nil {
		return h, nil, err
	}
	return h, body[4+hl:], nil
}

func byteList(b []byte) []int {
	out := make([]int, len(b))
	for i, v := range b {
		out[i] = int(v)
	}
	return out
}

func toBytes(list []int, want int) ([]byte, error) {
	if len(list) != want {
		return nil, fmt.Errorf("expected %d bytes, got %d", want, len(list))
	}
	out := make([]byte, want)
	for i, v := range list {
		out[i] = byte(v)
	}
	return out, nil
}

func handshake(conn *wsConn) error {
	helloBody, err := readFrame(conn, 65536)
	if err != nil {
		return err
	}
	var hello struct {
		DaemonID    string `json:"daemon_id"`
		PubkeyBytes []int  `json:"pubkey_bytes"`
	}
	if err := json.Unmarshal(helloBody, &hello); err != nil {
		return err
	}
	nonce := make([]byte, 32)
	rand.Read(nonce)
	challenge, _ := json.Marshal(map[string][]int{"nonce": byteList(nonce)})
	if _, err := conn.Write(frame(challenge)); err != nil {
		return err
	}
	proofBody, err := readFrame(conn, 65536)
	if err != nil {
		return err
	}
	var proof struct {
		SignatureBytes []int `json:"signature_bytes"`
	}
	json.Unmarshal(proofBody, &proof)
	sig, err1 := toBytes(proof.SignatureBytes, ed25519.SignatureSize)
	pub, err2 := toBytes(hello.PubkeyBytes, ed25519.PublicKeySize)
	id, err3 := hex.DecodeString(strings.ReplaceAll(hello.DaemonID, "-", ""))
	msg := append(append(append([]byte(*contextTag), 0), id...), nonce...)
	if err1 != nil || err2 != nil || err3 != nil || !ed25519.Verify(pub, msg, sig) {
		return fmt.Errorf("proof does not verify")
	}
	event("VERIFIED")
	out, _ := json.Marshal(map[string]interface{}{"outcome": "accepted", "detail": map[string]interface{}{
		"assigned": map[string]string{"daemon_id": hello.DaemonID, "org_id": "org-e2e"}}})
	_, err = conn.Write(frame(out))
	return err
}

// control reads the daemon's control stream and hands on every message but heartbeats; the first
// heartbeat is reported.
func control(s *yamux.Stream, messages chan<- map[string]interface{}) {
	defer close(messages)
	sawHeartbeat := false
	for {
		_, payload, err := readMux(s)
		if err != nil {
			return
		}
		var m map[string]interface{}
		if json.Unmarshal(payload, &m) != nil {
			continue
		}
		if m["op"] == "heartbeat" {
			if !sawHeartbeat {
				event("HEARTBEAT %s", payload)
				sawHeartbeat = true
			}
			continue
		}
		messages <- m
	}
}

// dataStream opens a stream, writes the open frame and `then`, and reads every frame until the
// daemon closes the stream or sends a close frame.
func dataStream(session *yamux.Session, channel string, then [][]byte) ([][]byte, bool, error) {
	s, err := session.OpenStream()
	if err != nil {
		return nil, false, err
	}
	defer s.Close()
	open := fmt.Sprintf(`{"workspace":"%s","channel":"%s"}`, *workspace, channel)
	if _, err := s.Write(muxFrame(9, "open", []byte(open))); err != nil {
		return nil, false, err
	}
	for _, f := range then {
		if _, err := s.Write(f); err != nil {
			return nil, false, err
		}
	}
	var data [][]byte
	for {
		h, payload, err := readMux(s)
		if err != nil {
			return data, false, nil // the stream ended without a close frame
		}
		if h.Stream != 9 {
			return nil, false, fmt.Errorf("frame on stream %d", h.Stream)
		}
		if h.Kind == "close" {
			return data, true, nil
		}
		data = append(data, payload)
	}
}

func script(session *yamux.Session) error {
	cs, err := session.AcceptStream()
	if err != nil {
		return err
	}
	messages := make(chan map[string]interface{}, 16)
	go control(cs, messages)

	openMsg := fmt.Sprintf(`{"op":"open_workspace","workspace":"%s"}`, *workspace)
	if _, err := cs.Write(muxFrame(0, "event", []byte(openMsg))); err != nil {
		return err
	}
	answer, ok := <-messages
	if !ok {
		return fmt.Errorf("control stream ended before the answer")
	}
	b, _ := json.Marshal(answer)
	event("OPENED %s", b)

	health, _, err := dataStream(session, "health", nil)
	if err != nil || len(health) != 1 {
		return fmt.Errorf("health: %v (%d frames)", err, len(health))
	}
	event("HEALTH %s", health[0])

	// The workspace's server may still be starting: a stream that ends without any frame means
	// nothing listened yet.
	get := [][]byte{muxFrame(9, "data", []byte("GET / HTTP/1.0\r\nHost: workspace\r\n\r\n")), muxFrame(9, "close", nil)}
	deadline := time.Now().Add(20 * time.Second)
	for {
		reply, closed, err := dataStream(session, "http", get)
		if err != nil {
			return err
		}
		if len(reply) > 0 && closed {
			all := []byte{}
			for _, r := range reply {
				all = append(all, r...)
			}
			line := strings.SplitN(string(all), "\r\n", 2)[0]
			event("HTTP %s", line)
			event("HTTP-BYTES %d", len(all))
			break
		}
		if time.Now().After(deadline) {
			return fmt.Errorf("workspace server never answered")
		}
		time.Sleep(100 * time.Millisecond)
	}

	closeMsg := fmt.Sprintf(`{"op":"close_workspace","workspace":"%s"}`, *workspace)
	if _, err := cs.Write(muxFrame(0, "event", []byte(closeMsg))); err != nil {
		return err
	}
	// End the control stream; the daemon ends its session and closes its side in turn.
	cs.Close()
	for range messages {
	}
	return nil
}

func serve(ws *websocket.Conn) {
	conn := &wsConn{ws: ws}
	if err := handshake(conn); err != nil {
		event("FAIL handshake: %v", err)
		ws.Close()
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	session, err := yamux.Server(conn, cfg)
	if err != nil {
		event("FAIL yamux: %v", err)
		return
	}
	if err := script(session); err != nil {
		event("FAIL %v", err)
	} else {
		event("DONE")
	}
	session.Close()
	ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""),
		time.Now().Add(time.Second))
	ws.Close()
}

func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	upgrader := websocket.Upgrader{}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		serve(ws)
	})
	event("LISTEN %s", ln.Addr().String())
	go (&http.Server{Handler: handler}).Serve(ln)
	// Serve until standard input closes, so a test that dies takes the peer with it.
	io.Copy(io.Discard, bufio.NewReader(os.Stdin))
}
