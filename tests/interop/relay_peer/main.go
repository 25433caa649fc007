// relay_peer plays the relay side of the daemon's relay link, for tests: it accepts WebSocket
// connections (plain or TLS), runs the session handshake as the relay (challenge, independent
// verification of the Ed25519 proof over its own transcript, outcome), then serves yamux as the
// server: every stream the daemon opens is echoed, and one stream is opened toward the daemon.
// Scripted misbehaviour is chosen with flags; see README.md.
//
// Output on stdout, one line per event: "LISTEN <addr>" first, then "HELLO <daemon_id>",
// "VERIFIED", "PROOF-INVALID", "OUTCOME <accepted|rejected>", "STREAM <id> <first bytes>",
// "SESSION-END", "HEADER <Name>: <value>" (with -dump-headers) and "REQUEST <uri>".
package main

import (
	"bufio"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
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
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

const frameCap = 65536

var (
	listenAddr   = flag.String("listen", "127.0.0.1:0", "address to listen on")
	certFile     = flag.String("tls-cert", "", "serve wss with this PEM certificate chain")
	keyFile      = flag.String("tls-key", "", "PEM private key for -tls-cert")
	tlsMax       = flag.String("tls-max", "", "highest TLS version offered: 1.0, 1.1, 1.2 or 1.3")
	curves       = flag.String("curves", "", "comma-separated key-exchange groups the server accepts (X25519, P256, P384, P521)")
	contextTag   = flag.String("context-tag", "corvane-relay-session-proof", "session-handshake context tag")
	org          = flag.String("org", "org-test", "org_id assigned on acceptance")
	assignID     = flag.String("assign-id", "", "daemon_id to assign instead of the claimed one")
	rejectHello  = flag.String("reject-hello", "", "answer the hello with a rejection carrying this reason")
	acceptEarly  = flag.Bool("accept-early", false, "answer the hello with an accepted outcome instead of a challenge")
	reject       = flag.String("reject", "", "answer the proof with a rejection carrying this reason")
	closeAt      = flag.String("close-at", "", "close the WebSocket instead of: challenge, outcome (a close message), or drop-challenge (TCP close, no close message); stall: never answer the hello")
	acceptN      = flag.Int("accept", 0, "serve this many connections, then exit once they end (0: serve forever)")
	subprotocol  = flag.String("subprotocol", "", "name a subprotocol in the upgrade reply (a protocol violation)")
	dumpHeaders  = flag.Bool("dump-headers", false, "print the upgrade request's headers")
	openGreeting = flag.String("greeting", "relay-hello", "bytes written on the stream the relay opens after the handshake (empty: open none)")
	afterOutcome = flag.String("after-outcome-hex", "", "bytes (hex) written in the same message right after the outcome frame, before yamux starts")
	maxMessage   = flag.Int64("max-message", 0, "refuse a message from the daemon longer than this many bytes: close the connection (0: no limit)")
)

var outMu sync.Mutex

func event(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

// wsConn presents a WebSocket as a byte stream: binary payloads joined, each write one message.
type wsConn struct {
	ws        *websocket.Conn
	reader    io.Reader
	writeMu   sync.Mutex
	pause     chan struct{} // closed: reads stop for good (-script stall)
	pauseOnce sync.Once
}

// pauseReads makes every later Read wait forever: the peer's data piles up in the socket.
func (c *wsConn) pauseReads() { c.pauseOnce.Do(func() { close(c.pause) }) }

func (c *wsConn) Read(p []byte) (int, error) {
	select {
	case <-c.pause:
		select {}
	default:
	}
	for {
		if c.reader == nil {
			kind, r, err := c.ws.NextReader()
			if errors.Is(err, websocket.ErrReadLimit) {
				event("MESSAGE-TOO-LONG")
			}
			if err != nil {
				var ce *websocket.CloseError
				if errors.As(err, &ce) {
					if *script == "bad-text" {
						event("CLOSE-RECEIVED %d", ce.Code)
					}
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
		if errors.Is(err, websocket.ErrReadLimit) {
			event("MESSAGE-TOO-LONG")
		}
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

func readFrame(r io.Reader) ([]byte, error) {
	var lenBuf [4]byte
	if _, err := io.ReadFull(r, lenBuf[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(lenBuf[:])
	if n > frameCap {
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
		if v < 0 || v > 255 {
			return nil, fmt.Errorf("byte out of range: %d", v)
		}
		out[i] = byte(v)
	}
	return out, nil
}

func uuidBytes(text string) ([]byte, error) {
	b, err := hex.DecodeString(strings.ReplaceAll(text, "-", ""))
	if err != nil || len(b) != 16 {
		return nil, fmt.Errorf("bad uuid %q", text)
	}
	return b, nil
}

// transcript is the relay's own construction of the signed message.
func transcript(daemonID []byte, nonce []byte) []byte {
	msg := make([]byte, 0, len(*contextTag)+1+16+32)
	msg = append(msg, *contextTag...)
	msg = append(msg, 0)
	msg = append(msg, daemonID...)
	return append(msg, nonce...)
}

func outcome(accepted bool, daemonID, reason string) []byte {
	var v interface{}
	if accepted {
		v = map[string]interface{}{"outcome": "accepted", "detail": map[string]interface{}{
			"assigned": map[string]string{"daemon_id": daemonID, "org_id": *org}}}
	} else {
		v = map[string]interface{}{"outcome": "rejected", "detail": map[string]string{"reason": reason}}
	}
	b, _ := json.Marshal(v)
	return b
}

func closeWS(ws *websocket.Conn) {
	_ = ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""),
		time.Now().Add(time.Second))
	ws.Close()
}

func serve(ws *websocket.Conn) {
	defer event("SESSION-END")
	conn := &wsConn{ws: ws, pause: make(chan struct{})}
	helloBody, err := readFrame(conn)
	if err != nil {
		fmt.Fprintln(os.Stderr, "read hello:", err)
		ws.Close()
		return
	}
	var hello struct {
		DaemonID    string `json:"daemon_id"`
		PubkeyBytes []int  `json:"pubkey_bytes"`
	}
	if err := json.Unmarshal(helloBody, &hello); err != nil {
		fmt.Fprintln(os.Stderr, "parse hello:", err)
		ws.Close()
		return
	}
	event("HELLO %s", hello.DaemonID)
	switch {
	case *closeAt == "challenge":
		closeWS(ws)
		return
	case *closeAt == "stall":
		// Never answer; wait for the daemon to give up and close.
		io.Copy(io.Discard, conn)
		return
	case *closeAt == "drop-challenge":
		ws.UnderlyingConn().Close()
		return
	case *rejectHello != "":
		conn.Write(frame(outcome(false, "", *rejectHello)))
		closeWS(ws)
		return
	case *acceptEarly:
		conn.Write(frame(outcome(true, hello.DaemonID, "")))
		closeWS(ws)
		return
	}
	nonce := make([]byte, 32)
	rand.Read(nonce)
	challenge, _ := json.Marshal(map[string][]int{"nonce": byteList(nonce)})
	// The length and the body in one message: the daemon must not rely on message boundaries.
	if _, err := conn.Write(frame(challenge)); err != nil {
		return
	}
	proofBody, err := readFrame(conn)
	if err != nil {
		fmt.Fprintln(os.Stderr, "read proof:", err)
		ws.Close()
		return
	}
	var proof struct {
		SignatureBytes []int `json:"signature_bytes"`
	}
	json.Unmarshal(proofBody, &proof)
	sig, sigErr := toBytes(proof.SignatureBytes, ed25519.SignatureSize)
	pub, pubErr := toBytes(hello.PubkeyBytes, ed25519.PublicKeySize)
	id, idErr := uuidBytes(hello.DaemonID)
	valid := sigErr == nil && pubErr == nil && idErr == nil && ed25519.Verify(pub, transcript(id, nonce), sig)
	if valid {
		event("VERIFIED")
	} else {
		event("PROOF-INVALID")
	}
	if *closeAt == "outcome" {
		closeWS(ws)
		return
	}
	if !valid || *reject != "" {
		reason := *reject
		if reason == "" {
			reason = "signature verification failed"
		}
		event("OUTCOME rejected")
		conn.Write(frame(outcome(false, "", reason)))
		closeWS(ws)
		return
	}
	assigned := hello.DaemonID
	if *assignID != "" {
		assigned = *assignID
	}
	event("OUTCOME accepted")
	extra, _ := hex.DecodeString(*afterOutcome)
	if _, err := conn.Write(append(frame(outcome(true, assigned, "")), extra...)); err != nil {
		return
	}

	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	session, err := yamux.Server(conn, cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux:", err)
		return
	}
	switch *script {
	case "soak":
		runSoak(session)
		return
	case "hold":
		runHold(session)
		return
	case "keep":
		runKeep(session)
		return
	case "idle", "close-control", "stall", "bad-text":
		runMoment(session, conn)
		return
	case "":
	default:
		runScript(session)
		return
	}
	if *openGreeting != "" {
		go func() {
			s, err := session.OpenStream()
			if err != nil {
				fmt.Fprintln(os.Stderr, "open stream:", err)
				return
			}
			s.Write([]byte(*openGreeting))
			echo(s)
		}()
	}
	for {
		s, err := session.AcceptStream()
		if err != nil {
			return
		}
		go echo(s)
	}
}

// echo reports the first bytes of a stream and sends everything back until the daemon closes it.
func echo(s *yamux.Stream) {
	defer s.Close()
	buf := make([]byte, 32*1024)
	first := true
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if first {
				event("STREAM %d %s", s.StreamID(), string(buf[:n]))
				first = false
			}
			if _, werr := s.Write(buf[:n]); werr != nil {
				return
			}
		}
		if err != nil {
			return
		}
	}
}

func tlsVersion(text string) uint16 {
	switch text {
	case "1.0":
		return tls.VersionTLS10
	case "1.1":
		return tls.VersionTLS11
	case "1.2":
		return tls.VersionTLS12
	case "1.3":
		return tls.VersionTLS13
	}
	fmt.Fprintln(os.Stderr, "unknown TLS version", text)
	os.Exit(2)
	return 0
}

func curveIDs(text string) []tls.CurveID {
	var out []tls.CurveID
	for _, name := range strings.Split(text, ",") {
		switch strings.TrimSpace(name) {
		case "X25519":
			out = append(out, tls.X25519)
		case "P256":
			out = append(out, tls.CurveP256)
		case "P384":
			out = append(out, tls.CurveP384)
		case "P521":
			out = append(out, tls.CurveP521)
		default:
			fmt.Fprintln(os.Stderr, "unknown curve", name)
			os.Exit(2)
		}
	}
	return out
}

func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		cfg := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS10}
		if *tlsMax != "" {
			cfg.MaxVersion = tlsVersion(*tlsMax)
		}
		if *curves != "" {
			cfg.CurvePreferences = curveIDs(*curves)
		}
		ln = tls.NewListener(ln, cfg)
	}

	var wg sync.WaitGroup
	var served sync.Mutex
	count := 0
	done := make(chan struct{})
	upgrader := websocket.Upgrader{}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		served.Lock()
		if *acceptN > 0 && count >= *acceptN {
			served.Unlock()
			http.Error(w, "no more connections", http.StatusServiceUnavailable)
			return
		}
		count++
		last := *acceptN > 0 && count == *acceptN
		wg.Add(1)
		served.Unlock()
		defer wg.Done()
		event("REQUEST %s", r.RequestURI)
		if *dumpHeaders {
			names := make([]string, 0, len(r.Header))
			for name := range r.Header {
				names = append(names, name)
			}
			sort.Strings(names)
			for _, name := range names {
				for _, v := range r.Header[name] {
					event("HEADER %s: %s", name, v)
				}
			}
			event("HEADER Host: %s", r.Host)
		}
		var header http.Header
		if *subprotocol != "" {
			header = http.Header{"Sec-Websocket-Protocol": {*subprotocol}}
		}
		ws, err := upgrader.Upgrade(w, r, header)
		if err != nil {
			fmt.Fprintln(os.Stderr, "upgrade:", err)
			return
		}
		if *maxMessage > 0 {
			ws.SetReadLimit(*maxMessage)
		}
		serve(ws)
		if last {
			close(done)
		}
	})
	event("LISTEN %s", ln.Addr().String())
	srv := &http.Server{Handler: handler, ErrorLog: nil}
	go srv.Serve(ln)
	if *acceptN > 0 {
		<-done
		wg.Wait()
		return
	}
	// Serve until standard input closes, so a test that dies takes the peer with it.
	// Its lines go to the load modes ("GO" starts a load).
	lines := bufio.NewScanner(os.Stdin)
	for lines.Scan() {
		select {
		case stdinLines <- lines.Text():
		default:
		}
	}
}
