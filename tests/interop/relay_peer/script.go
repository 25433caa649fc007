// Scripted relay behaviour after an accepted handshake (-script), for the daemon's end-to-end
// tests. Instead of echoing, the peer acts as the relay on the control stream and data streams:
//
//	workspace: open a workspace, probe health, fetch -fetch (default "/") over an http data
//	           stream (retrying until the workspace's server answers), close the workspace, then
//	           keep reading the control stream until the connection ends.
//	drop:      open a workspace and drop the connection 300 ms after the daemon reports it open.
//	session:   the steps of workspace, with every control message of the daemon printed whole;
//	           after the close the relay ends the session itself by closing the control stream,
//	           and reports DONE once the daemon has closed its side and every step succeeded.
//
// Extra output lines: "HEARTBEAT", "OPENED <true|false> <reason>", "HEALTH <json>",
// "HTTP <status line>", "BODY <length> <hex SHA-256>" (the reply's body), "CLOSE-SENT",
// "DROPPING", "SCRIPT-ERROR <text>"; with session also
// "MESSAGE <json>" (each control message, before its own line) and "DONE".
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"strings"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	script      = flag.String("script", "", "act as the relay after the handshake: workspace, drop, session, soak, hold, keep, idle, close-control, stall or bad-text")
	workspaceID = flag.String("workspace", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "workspace UUID used by -script")
	fetchPath   = flag.String("fetch", "/", "the path that -script requests through the http data stream")
)

const streamFrameCap = 16 << 20

// writeStreamFrame writes one stream frame: a 4-byte big-endian length, then the encoded frame
// (a 4-byte little-endian header length, the header JSON, the payload), in one write.
func writeStreamFrame(w io.Writer, stream uint32, kind string, payload []byte) error {
	header, _ := json.Marshal(map[string]interface{}{"stream": stream, "kind": kind})
	body := make([]byte, 4, 4+len(header)+len(payload))
	binary.LittleEndian.PutUint32(body, uint32(len(header)))
	body = append(append(body, header...), payload...)
	out := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(out, uint32(len(body)))
	_, err := w.Write(append(out, body...))
	return err
}

type streamFrame struct {
	Stream  uint32
	Kind    string
	Payload []byte
}

func readStreamFrame(r io.Reader) (streamFrame, error) {
	var f streamFrame
	var lenBuf [4]byte
	if _, err := io.ReadFull(r, lenBuf[:]); err != nil {
		return f, err
	}
	n := binary.BigEndian.Uint32(lenBuf[:])
	if n > streamFrameCap || n < 4 {
		return f, fmt.Errorf("bad stream frame length %d", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return f, err
	}
	h := binary.LittleEndian.Uint32(body)
	if uint64(h)+4 > uint64(n) {
		return f, fmt.Errorf("bad header length %d", h)
	}
	var header struct {
		Stream uint32 `json:"stream"`
		Kind   string `json:"kind"`
	}
	if err := json.Unmarshal(body[4:4+h], &header); err != nil {
		return f, err
	}
	return streamFrame{header.Stream, header.Kind, body[4+h:]}, nil
}

type opened struct {
	ok     bool
	reason string
}

// readControl reports every control message of the daemon until the stream ends.
func readControl(ctrl *yamux.Stream, answers chan<- opened) {
	defer close(answers)
	for {
		f, err := readStreamFrame(ctrl)
		if err != nil {
			if !errors.Is(err, io.EOF) {
				event("CONTROL-END %v", err)
			}
			return
		}
		var msg struct {
			Op        string  `json:"op"`
			OK        bool    `json:"ok"`
			Reason    *string `json:"reason"`
			Workspace string  `json:"workspace"`
		}
		if f.Kind != "event" || json.Unmarshal(f.Payload, &msg) != nil {
			event("SCRIPT-ERROR unexpected control frame %s %q", f.Kind, f.Payload)
			continue
		}
		if *script == "session" {
			event("MESSAGE %s", f.Payload)
		}
		switch msg.Op {
		case "heartbeat":
			event("HEARTBEAT")
		case "workspace_opened":
			reason := ""
			if msg.Reason != nil {
				reason = *msg.Reason
			}
			event("OPENED %v %s", msg.OK, reason)
			answers <- opened{msg.OK, reason}
		default:
			event("CONTROL %s", msg.Op)
		}
	}
}

var nextStream uint32

// openDataStream opens a stream toward the daemon and sends its open frame.
func openDataStream(session *yamux.Session, channel string) (*yamux.Stream, uint32, error) {
	s, err := session.OpenStream()
	if err != nil {
		return nil, 0, err
	}
	n := atomic.AddUint32(&nextStream, 1)
	open, _ := json.Marshal(map[string]string{"workspace": *workspaceID, "channel": channel})
	if err := writeStreamFrame(s, n, "open", open); err != nil {
		s.Close()
		return nil, 0, err
	}
	return s, n, nil
}

func probeHealth(session *yamux.Session) error {
	s, n, err := openDataStream(session, "health")
	if err != nil {
		return err
	}
	defer s.Close()
	f, err := readStreamFrame(s)
	if err != nil {
		return err
	}
	if f.Kind != "data" || f.Stream != n {
		return fmt.Errorf("health reply: kind %s stream %d", f.Kind, f.Stream)
	}
	event("HEALTH %s", f.Payload)
	return nil
}

// fetchHTTP sends one HTTP/1.0 request through an http data stream and returns the reply bytes
// up to the daemon's close frame or the end of the stream.
func fetchHTTP(session *yamux.Session) ([]byte, error) {
	s, n, err := openDataStream(session, "http")
	if err != nil {
		return nil, err
	}
	defer s.Close()
	request := "GET " + *fetchPath + " HTTP/1.0\r\nHost: workspace\r\n\r\n"
	if err := writeStreamFrame(s, n, "data", []byte(request)); err != nil {
		return nil, err
	}
	var reply bytes.Buffer
	for {
		f, err := readStreamFrame(s)
		if err != nil {
			if errors.Is(err, io.EOF) || errors.Is(err, io.ErrUnexpectedEOF) {
				return reply.Bytes(), nil
			}
			return reply.Bytes(), err
		}
		if f.Stream != n {
			return nil, fmt.Errorf("reply on stream %d, want %d", f.Stream, n)
		}
		switch f.Kind {
		case "data":
			reply.Write(f.Payload)
		case "close":
			return reply.Bytes(), nil
		default:
			return nil, fmt.Errorf("unexpected %s frame", f.Kind)
		}
	}
}

func sendControl(ctrl *yamux.Stream, msg map[string]interface{}) error {
	payload, _ := json.Marshal(msg)
	return writeStreamFrame(ctrl, 0, "event", payload)
}

// runScript drives one accepted connection as -script says.
func runScript(session *yamux.Session) {
	defer session.Close()
	ctrl, err := session.AcceptStream()
	if err != nil {
		event("SCRIPT-ERROR accept control stream: %v", err)
		return
	}
	answers := make(chan opened, 4)
	go readControl(ctrl, answers)

	if err := sendControl(ctrl, map[string]interface{}{"op": "open_workspace", "workspace": *workspaceID}); err != nil {
		event("SCRIPT-ERROR send open_workspace: %v", err)
		return
	}
	var answer opened
	select {
	case a, ok := <-answers:
		if !ok {
			event("SCRIPT-ERROR control stream ended before workspace_opened")
			return
		}
		answer = a
	case <-time.After(60 * time.Second):
		event("SCRIPT-ERROR no workspace_opened")
		return
	}
	if !answer.ok {
		return
	}
	if *script == "drop" {
		// The workspace stays up a moment, so that a test can see its process before the drop.
		time.Sleep(300 * time.Millisecond)
		event("DROPPING")
		return // the deferred Close drops the connection
	}

	failed := false
	if err := probeHealth(session); err != nil {
		event("SCRIPT-ERROR health: %v", err)
		failed = true
	}
	deadline := time.Now().Add(30 * time.Second)
	for {
		reply, err := fetchHTTP(session)
		if err == nil && bytes.HasPrefix(reply, []byte("HTTP/1.")) {
			line := string(reply)
			if i := strings.Index(line, "\r\n"); i >= 0 {
				line = line[:i]
			}
			event("HTTP %s", line)
			if i := bytes.Index(reply, []byte("\r\n\r\n")); i >= 0 {
				body := reply[i+4:]
				event("BODY %d %x", len(body), sha256.Sum256(body))
			}
			break
		}
		if time.Now().After(deadline) {
			event("SCRIPT-ERROR http: %v %q", err, reply)
			failed = true
			break
		}
		time.Sleep(100 * time.Millisecond) // the workspace's server is still starting
	}
	if err := sendControl(ctrl, map[string]interface{}{"op": "close_workspace", "workspace": *workspaceID}); err != nil {
		event("SCRIPT-ERROR send close_workspace: %v", err)
		return
	}
	event("CLOSE-SENT")
	if *script == "session" {
		// The relay ends the session: the daemon answers the end of its control stream by
		// closing its side, which ends readControl.
		ctrl.Close()
	}
	for range answers {
	}
	if *script == "session" && !failed {
		event("DONE")
	}
}
