// Load modes after an accepted handshake, for the soak test and the memory benchmark:
//
//	soak: the first connection stays idle until a line "GO" arrives on standard input (so the
//	      caller can take its baseline). Each of the next -soak-sessions connections is loaded for
//	      -drop-after (jittered by up to half of it) and then dropped: workspaces opened and
//	      closed, data streams opened and closed continuously (health, http to a workspace,
//	      unknown channel, unknown workspace, a stream reset right after its open frame, garbage
//	      instead of an open frame, a frame length beyond the cap), malformed control frames.
//	      Every request must be answered; after the last loaded connection the peer prints
//	      SOAK-DONE and keeps later connections idle.
//	hold: open a workspace, wait until its server answers, print HOLD-READY, wait for "GO" on
//	      standard input, then open -streams http data streams that stay idle, and print
//	      HELD <n> once the daemon has accepted all of them.
//	keep: open every workspace of -workspaces, print KEPT <n> once the daemon has answered all of
//	      them (OPENED lines before it), then keep the connection until it ends.
//
// Extra output lines: "SOAK-IDLE", "SOAK-SESSION <n> requests=<r> answered=<a> failed=<f>",
// "SOAK-FAIL <text>", "SOAK-DONE sessions=<n> requests=<r> answered=<a> failed=<f>",
// "HOLD-READY", "HELD <n>", "KEPT <n>".
package main

import (
	"bytes"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	mrand "math/rand"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	soakSessions = flag.Int("soak-sessions", 6, "with -script soak: loaded connections before SOAK-DONE")
	dropAfter    = flag.Duration("drop-after", 6*time.Second, "with -script soak: how long a loaded connection lives before the relay drops it (jittered by up to half)")
	soakWorkers  = flag.Int("soak-workers", 8, "with -script soak: concurrent data-stream workers per connection")
	holdStreams  = flag.Int("streams", 512, "with -script hold: idle http data streams to hold open")
	keepIDs      = flag.String("workspaces", "", "with -script keep: comma-separated workspace UUIDs to open")
)

// stdinLines receives the lines of standard input (main forwards them); "GO" starts a load.
var stdinLines = make(chan string, 16)

func waitGo() {
	for line := range stdinLines {
		if line == "GO" {
			return
		}
	}
}

var soakConn int32 // connections served in soak mode so far

type soakTotals struct {
	requests, answered, failed int64
}

var totals soakTotals
var loadedDone int32

func (t *soakTotals) request() { atomic.AddInt64(&t.requests, 1) }

// outcome of one request: answered (the expected kind of answer), failed (a wrong answer or
// none in time). Requests cut short by our own drop are not counted as either.
func (t *soakTotals) answer(ok bool, what string, err error) {
	if ok {
		atomic.AddInt64(&t.answered, 1)
		return
	}
	atomic.AddInt64(&t.failed, 1)
	event("SOAK-FAIL %s: %v", what, err)
}

func newUUID() string {
	var b [16]byte
	rand.Read(b[:])
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	h := hex.EncodeToString(b[:])
	return h[0:8] + "-" + h[8:12] + "-" + h[12:16] + "-" + h[16:20] + "-" + h[20:]
}

// soakControl reads the daemon's control messages and routes each workspace_opened to the
// waiter of its workspace.
type soakControl struct {
	ctrl    *yamux.Stream
	mu      sync.Mutex
	waiting map[string]chan bool
	writeMu sync.Mutex
}

func (c *soakControl) read() {
	for {
		f, err := readStreamFrame(c.ctrl)
		if err != nil {
			return
		}
		var msg struct {
			Op        string `json:"op"`
			OK        bool   `json:"ok"`
			Workspace string `json:"workspace"`
		}
		if f.Kind != "event" || json.Unmarshal(f.Payload, &msg) != nil {
			event("SOAK-FAIL unexpected control frame %s %q", f.Kind, f.Payload)
			continue
		}
		if msg.Op == "workspace_opened" {
			c.mu.Lock()
			ch := c.waiting[msg.Workspace]
			delete(c.waiting, msg.Workspace)
			c.mu.Unlock()
			if ch != nil {
				ch <- msg.OK
			}
		}
	}
}

func (c *soakControl) send(payload []byte) error {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	return writeStreamFrame(c.ctrl, 0, "event", payload)
}

func (c *soakControl) open(ws string) (chan bool, error) {
	ch := make(chan bool, 1)
	c.mu.Lock()
	c.waiting[ws] = ch
	c.mu.Unlock()
	msg, _ := json.Marshal(map[string]string{"op": "open_workspace", "workspace": ws})
	return ch, c.send(msg)
}

// openStreamFor opens a data stream and writes its open frame for the given workspace/channel.
func openStreamFor(session *yamux.Session, ws, channel string) (*yamux.Stream, uint32, error) {
	s, err := session.OpenStream()
	if err != nil {
		return nil, 0, err
	}
	n := atomic.AddUint32(&nextStream, 1)
	open, _ := json.Marshal(map[string]string{"workspace": ws, "channel": channel})
	if err := writeStreamFrame(s, n, "open", open); err != nil {
		s.Close()
		return nil, 0, err
	}
	return s, n, nil
}

// readUntilEnd reads frames until a close frame or the stream's end and reports what came.
func readUntilEnd(s *yamux.Stream) (data []byte, sawClose bool, err error) {
	var buf bytes.Buffer
	for {
		f, err := readStreamFrame(s)
		if err != nil {
			if errors.Is(err, io.EOF) {
				return buf.Bytes(), false, nil
			}
			return buf.Bytes(), false, err
		}
		switch f.Kind {
		case "data":
			buf.Write(f.Payload)
		case "close":
			return buf.Bytes(), true, nil
		}
	}
}

// streamEnds waits for the daemon to end a stream (end of stream or reset), ignoring bytes.
func streamEnds(s *yamux.Stream) error {
	_, err := io.Copy(io.Discard, s)
	if err == nil || errors.Is(err, yamux.ErrConnectionReset) || errors.Is(err, yamux.ErrStreamClosed) {
		return nil
	}
	return err
}

type soakRun struct {
	session  *yamux.Session
	ctl      *soakControl
	dropping atomic.Bool
	stats    soakTotals

	mu   sync.Mutex
	open []string // workspaces reported open and not yet closed
}

// done records a request's outcome unless the connection is being dropped by us.
func (r *soakRun) done(ok bool, what string, err error) {
	if !ok && (r.dropping.Load() || r.session.IsClosed()) {
		atomic.AddInt64(&r.stats.requests, -1) // cut short by our own drop: not a request
		return
	}
	r.stats.answer(ok, what, err)
}

func (r *soakRun) someWorkspace() string {
	r.mu.Lock()
	defer r.mu.Unlock()
	if len(r.open) == 0 {
		return ""
	}
	return r.open[mrand.Intn(len(r.open))]
}

// withTimeout runs fn and fails it when no answer came in time (the stream is closed then).
func withTimeout(s *yamux.Stream, fn func() error) error {
	res := make(chan error, 1)
	go func() { res <- fn() }()
	select {
	case err := <-res:
		return err
	case <-time.After(15 * time.Second):
		s.Close()
		return errors.New("no answer within 15s")
	}
}

// dataRequest performs one randomly chosen data-stream request.
func (r *soakRun) dataRequest() {
	kind := mrand.Intn(8)
	ws := r.someWorkspace()
	if kind == 1 && ws == "" {
		kind = 0
	}
	r.stats.request()
	switch kind {
	case 0: // health
		s, n, err := openStreamFor(r.session, newUUID(), "health")
		if err != nil {
			r.done(false, "open health stream", err)
			return
		}
		defer s.Close()
		err = withTimeout(s, func() error {
			f, err := readStreamFrame(s)
			if err != nil {
				return err
			}
			if f.Kind != "data" || f.Stream != n || !bytes.Contains(f.Payload, []byte(`"ok":true`)) {
				return fmt.Errorf("health reply %s %d %q", f.Kind, f.Stream, f.Payload)
			}
			return nil
		})
		r.done(err == nil, "health", err)
	case 1: // http through an open workspace: a reply, or a close when its server is not up yet
		s, n, err := openStreamFor(r.session, ws, "http")
		if err != nil {
			r.done(false, "open http stream", err)
			return
		}
		defer s.Close()
		err = withTimeout(s, func() error {
			if err := writeStreamFrame(s, n, "data", []byte("GET / HTTP/1.0\r\nHost: workspace\r\n\r\n")); err != nil {
				return err
			}
			data, _, err := readUntilEnd(s)
			if err != nil {
				return err
			}
			if len(data) > 0 && !bytes.HasPrefix(data, []byte("HTTP/1.")) {
				return fmt.Errorf("http reply %q", data[:minInt(len(data), 40)])
			}
			return nil
		})
		r.done(err == nil, "http", err)
	case 2, 3: // unknown channel, unknown workspace: a close frame
		channel, target := "bogus", newUUID()
		if kind == 3 {
			channel = "http"
		}
		s, _, err := openStreamFor(r.session, target, channel)
		if err != nil {
			r.done(false, "open stream", err)
			return
		}
		defer s.Close()
		err = withTimeout(s, func() error {
			_, sawClose, err := readUntilEnd(s)
			if err == nil && !sawClose {
				err = errors.New("stream ended without a close frame")
			}
			return err
		})
		r.done(err == nil, "close frame", err)
	case 4: // garbage instead of an open frame: the daemon ends the stream
		s, err := r.session.OpenStream()
		if err != nil {
			r.done(false, "open stream", err)
			return
		}
		defer s.Close()
		junk := make([]byte, 1+mrand.Intn(64))
		rand.Read(junk)
		frame := append([]byte{0, 0, 0, byte(len(junk))}, junk...)
		err = withTimeout(s, func() error {
			if _, err := s.Write(frame); err != nil {
				return err
			}
			return streamEnds(s)
		})
		r.done(err == nil, "garbage open frame", err)
	case 5: // a frame length over the 16 MiB cap: the daemon ends the stream
		s, err := r.session.OpenStream()
		if err != nil {
			r.done(false, "open stream", err)
			return
		}
		defer s.Close()
		err = withTimeout(s, func() error {
			if _, err := s.Write([]byte{0xff, 0xff, 0xff, 0xff, 1, 2, 3}); err != nil {
				return err
			}
			return streamEnds(s)
		})
		r.done(err == nil, "oversized frame", err)
	default: // reset right after the open frame
		target := ws
		if target == "" {
			target = newUUID()
		}
		s, _, err := openStreamFor(r.session, target, "http")
		if err != nil {
			r.done(false, "open stream", err)
			return
		}
		s.Close()
		r.done(true, "", nil)
	}
}

// workspaceCycle opens a workspace, lets the data workers use it, and closes it.
func (r *soakRun) workspaceCycle(stop <-chan struct{}) {
	ws := newUUID()
	r.stats.request()
	ch, err := r.ctl.open(ws)
	if err != nil {
		r.done(false, "send open_workspace", err)
		return
	}
	select {
	case ok := <-ch:
		r.done(true, "", nil)
		if !ok {
			return
		}
	case <-time.After(30 * time.Second):
		r.done(false, "open_workspace", errors.New("no workspace_opened within 30s"))
		return
	case <-stop:
		atomic.AddInt64(&r.stats.requests, -1)
		return
	}
	r.mu.Lock()
	r.open = append(r.open, ws)
	r.mu.Unlock()
	select {
	case <-time.After(time.Duration(300+mrand.Intn(1200)) * time.Millisecond):
	case <-stop:
		return
	}
	r.mu.Lock()
	for i, w := range r.open {
		if w == ws {
			r.open = append(r.open[:i], r.open[i+1:]...)
			break
		}
	}
	r.mu.Unlock()
	msg, _ := json.Marshal(map[string]string{"op": "close_workspace", "workspace": ws})
	r.ctl.send(msg)
}

// malformedControl sends one control frame the daemon must log and skip.
func (r *soakRun) malformedControl() {
	bad := [][]byte{
		[]byte(`{"op":"open_workspace"`),
		[]byte(`{"op":"no_such_op"}`),
		[]byte(`{"op":"open_workspace","workspace":"not-a-uuid"}`),
		[]byte("\xff\xfe"),
		[]byte(`{"op":"ping","ts":1}`),
		[]byte(`{"op":"close_workspace","workspace":"` + newUUID() + `"}`),
	}
	r.ctl.send(bad[mrand.Intn(len(bad))])
}

// acceptControl accepts the daemon's control stream and starts reading it; nil (after an event
// line with the given prefix) when the stream cannot be accepted.
func acceptControl(session *yamux.Session, failPrefix string) *soakControl {
	ctrl, err := session.AcceptStream()
	if err != nil {
		event("%s accept control stream: %v", failPrefix, err)
		return nil
	}
	ctl := &soakControl{ctrl: ctrl, waiting: map[string]chan bool{}}
	go ctl.read()
	return ctl
}

func runSoak(session *yamux.Session) {
	defer session.Close()
	ctl := acceptControl(session, "SOAK-FAIL")
	if ctl == nil {
		return
	}

	n := atomic.AddInt32(&soakConn, 1)
	if n == 1 {
		event("SOAK-IDLE")
		waitGo()
	} else if n > int32(*soakSessions)+1 {
		<-session.CloseChan() // quiet: the load is over
		return
	}

	r := &soakRun{session: session, ctl: ctl}
	life := *dropAfter/2 + time.Duration(mrand.Int63n(int64(*dropAfter)))
	stop := make(chan struct{})
	var wg sync.WaitGroup
	for i := 0; i < *soakWorkers; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				select {
				case <-stop:
					return
				default:
				}
				r.dataRequest()
			}
		}()
	}
	wg.Add(1)
	go func() {
		defer wg.Done()
		for {
			select {
			case <-stop:
				return
			default:
			}
			r.workspaceCycle(stop)
			r.malformedControl()
		}
	}()
	select {
	case <-time.After(life):
	case <-session.CloseChan():
		event("SOAK-FAIL connection ended by the daemon")
		atomic.AddInt64(&r.stats.failed, 1)
	}
	r.dropping.Store(true)
	close(stop)
	session.Close() // the drop: every stream and the connection end at once
	wg.Wait()
	event("SOAK-SESSION %d requests=%d answered=%d failed=%d", n-1, r.stats.requests, r.stats.answered, r.stats.failed)
	atomic.AddInt64(&totals.requests, r.stats.requests)
	atomic.AddInt64(&totals.answered, r.stats.answered)
	atomic.AddInt64(&totals.failed, r.stats.failed)
	if n == int32(*soakSessions)+1 {
		event("SOAK-DONE sessions=%d requests=%d answered=%d failed=%d", *soakSessions,
			atomic.LoadInt64(&totals.requests), atomic.LoadInt64(&totals.answered), atomic.LoadInt64(&totals.failed))
	}
}

func runHold(session *yamux.Session) {
	defer session.Close()
	ctl := acceptControl(session, "SCRIPT-ERROR")
	if ctl == nil {
		return
	}
	ws := *workspaceID
	ch, err := ctl.open(ws)
	if err != nil {
		event("SCRIPT-ERROR send open_workspace: %v", err)
		return
	}
	if ok := <-ch; !ok {
		event("SCRIPT-ERROR workspace not opened")
		return
	}
	*workspaceID = ws
	for deadline := time.Now().Add(30 * time.Second); ; {
		reply, err := fetchHTTP(session)
		if err == nil && bytes.HasPrefix(reply, []byte("HTTP/1.")) {
			break
		}
		if time.Now().After(deadline) {
			event("SCRIPT-ERROR http: %v", err)
			return
		}
		time.Sleep(50 * time.Millisecond)
	}
	event("HOLD-READY")
	waitGo()
	held := make([]*yamux.Stream, 0, *holdStreams)
	for i := 0; i < *holdStreams; i++ {
		s, _, err := openStreamFor(session, ws, "http")
		if err != nil {
			event("SCRIPT-ERROR open held stream %d: %v", i, err)
			return
		}
		held = append(held, s)
	}
	// The daemon accepts streams in order: once a later health probe is answered, every held
	// stream has been accepted and handed to its handler.
	if err := probeHealth(session); err != nil {
		event("SCRIPT-ERROR health after hold: %v", err)
		return
	}
	event("HELD %d", len(held))
	<-session.CloseChan()
}

func minInt(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// runKeep opens every workspace of -workspaces, one after another, and keeps them open for as long
// as the connection lasts.
func runKeep(session *yamux.Session) {
	defer session.Close()
	ctl := acceptControl(session, "SCRIPT-ERROR")
	if ctl == nil {
		return
	}
	kept := 0
	for _, ws := range strings.Split(*keepIDs, ",") {
		ch, err := ctl.open(ws)
		if err != nil {
			event("SCRIPT-ERROR send open_workspace: %v", err)
			return
		}
		ok := <-ch
		event("OPENED %v %s", ok, ws)
		if ok {
			kept++
		}
	}
	event("KEPT %d", kept)
	<-session.CloseChan()
}
