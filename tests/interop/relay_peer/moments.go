// Relay states for the daemon's shutdown tests (-script idle, close-control, stall) and for a
// relay that breaks the WebSocket rules (-script bad-text): after an accepted handshake the relay
// brings the session into one state, says so, and holds it until the daemon goes away.
//
//	idle:          read the control stream (a HEARTBEAT line per heartbeat); nothing else.
//	close-control: after the first heartbeat, close the control stream (the connection stays
//	               up) and print CONTROL-CLOSED.
//	stall:         after the first heartbeat, stop reading the connection and flood it with
//	               yamux pings, whose answers fill the daemon's socket; print STALLED once a write
//	               of ours has waited 1.5 s (the daemon no longer reads: its writes are stuck, and a
//	               heartbeat, due every second, is stuck behind them).
//	bad-text:      after the first heartbeat, send a text message that is not UTF-8 and print
//	               BAD-TEXT-SENT; the daemon's close frame is printed as CLOSE-RECEIVED <code>.
package main

import (
	"encoding/binary"
	"encoding/json"
	"net"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

func runMoment(session *yamux.Session, conn *wsConn) {
	ctrl, err := session.AcceptStream()
	if err != nil {
		event("SCRIPT-ERROR accept control stream: %v", err)
		return
	}
	first := make(chan struct{})
	go func() {
		seen := false
		for {
			f, err := readStreamFrame(ctrl)
			if err != nil {
				return
			}
			var msg struct {
				Op string `json:"op"`
			}
			if json.Unmarshal(f.Payload, &msg) == nil && msg.Op == "heartbeat" {
				event("HEARTBEAT")
				if !seen {
					seen = true
					close(first)
				}
			}
		}
	}()
	if *script != "idle" {
		select {
		case <-first:
		case <-session.CloseChan():
			return
		}
	}
	switch *script {
	case "close-control":
		ctrl.Close()
		event("CONTROL-CLOSED")
	case "stall":
		if tcp, ok := conn.ws.UnderlyingConn().(*net.TCPConn); ok {
			tcp.SetReadBuffer(4096) // a small window: the daemon's answers fill it sooner
		}
		conn.pauseReads()
		go floodPings(conn)
	case "bad-text":
		conn.writeMu.Lock()
		err := conn.ws.WriteMessage(websocket.TextMessage, []byte("not \xff UTF-8"))
		conn.writeMu.Unlock()
		if err != nil {
			event("SCRIPT-ERROR bad text: %v", err)
			return
		}
		event("BAD-TEXT-SENT")
		select {
		case <-session.CloseChan():
		case <-time.After(10 * time.Second):
			event("SCRIPT-ERROR the daemon kept the connection")
			conn.Close()
		}
		return
	}
	<-session.CloseChan()
}

// floodPings writes yamux pings (type 2, flag SYN, stream 0) straight onto the connection, 1024
// to a message, until a write fails.
func floodPings(conn *wsConn) {
	const perMessage = 1024
	msg := make([]byte, 12*perMessage)
	for i := 0; i < perMessage; i++ {
		h := msg[12*i:]
		h[0], h[1] = 0, 2
		binary.BigEndian.PutUint16(h[2:], 1)
		binary.BigEndian.PutUint32(h[4:], 0)
		binary.BigEndian.PutUint32(h[8:], uint32(i+1))
	}
	var pendingSince int64 // unix nanoseconds of the write under way, 0 between writes
	go func() {
		for range time.Tick(100 * time.Millisecond) {
			since := atomic.LoadInt64(&pendingSince)
			if since != 0 && time.Since(time.Unix(0, since)) > 1500*time.Millisecond {
				event("STALLED")
				return
			}
		}
	}()
	for {
		atomic.StoreInt64(&pendingSince, time.Now().UnixNano())
		if _, err := conn.Write(msg); err != nil {
			return
		}
		atomic.StoreInt64(&pendingSince, 0)
	}
}
