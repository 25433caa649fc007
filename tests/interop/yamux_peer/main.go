// A yamux peer for interop tests and benchmarks, built on the Go implementation.
//
//	server                 listen on 127.0.0.1:0, print "LISTEN <host>:<port>", serve one connection
//	client <port>          connect, run the interop suite against a server, exit 0 on success
//	bench-server <window>  listen, print "LISTEN <host>:<port>"; each stream sends an 8-byte
//	                       big-endian length and that many bytes, answered by "done\n"
//	bench-client <port> <streams> <bytes>   send <bytes> on each stream, print MB/s
//	bench-server-ws <window>, bench-client-ws <port> <streams> <bytes>
//	                       the same over a WebSocket connection (ws://, see wsconn.go)
//	bench-server-wss <window>, bench-client-wss <port> <streams> <bytes>
//	                       the same over WebSocket over TLS (wss://, a throw-away certificate)
//
// Each stream of the interop protocol begins with one command line:
//
//	echo            copy everything back, then close
//	sink            read to the end, answer the hex SHA-256 and a newline, then close
//	source <n>      write n pattern bytes, then close
//	slowsink <ms>   wait, then behave as sink
//	hold            read to the end without answering
package main

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i*7 + 3 + seed) % 251)
	}
	return b
}

func config(window uint32) *yamux.Config {
	c := yamux.DefaultConfig()
	c.EnableKeepAlive = false
	if os.Getenv("YAMUX_PEER_LOG") == "" {
		c.LogOutput = io.Discard
	}
	if window > c.MaxStreamWindowSize {
		c.MaxStreamWindowSize = window
	}
	return c
}

func serve(s net.Conn) {
	r := bufio.NewReader(s)
	line, err := r.ReadString('\n')
	if err != nil {
		s.Close()
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		s.Close()
		return
	}
	switch f[0] {
	case "echo":
		io.Copy(s, r)
	case "sink", "slowsink":
		if f[0] == "slowsink" {
			ms, _ := strconv.Atoi(f[1])
			time.Sleep(time.Duration(ms) * time.Millisecond)
		}
		h := sha256.New()
		io.Copy(h, r)
		fmt.Fprintf(s, "%s\n", hex.EncodeToString(h.Sum(nil)))
	case "source":
		n, _ := strconv.Atoi(f[1])
		s.Write(pattern(n, 0))
	case "hold":
		io.Copy(io.Discard, r)
	}
	s.Close()
}

func listen() net.Listener {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	fmt.Println("LISTEN " + l.Addr().String())
	os.Stdout.Sync()
	return l
}

func runServer() {
	l := listen()
	c, err := l.Accept()
	if err != nil {
		os.Exit(1)
	}
	sess, err := yamux.Server(c, config(0))
	if err != nil {
		os.Exit(1)
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go serve(s)
	}
}

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "FAIL: "+format+"\n", a...)
	os.Exit(1)
}

func digest(b []byte) string {
	h := sha256.Sum256(b)
	return hex.EncodeToString(h[:])
}

func runClient(port string) {
	c, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		fail("dial: %v", err)
	}
	sess, err := yamux.Client(c, config(0))
	if err != nil {
		fail("client: %v", err)
	}

	// 16 concurrent streams, 4 MiB each echoed back: 64 MiB each way, checked by SHA-256.
	var wg sync.WaitGroup
	errs := make(chan string, 16)
	for i := 0; i < 16; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, err := sess.OpenStream()
			if err != nil {
				errs <- err.Error()
				return
			}
			data := pattern(4<<20, i)
			go func() {
				s.Write([]byte("echo\n"))
				s.Write(data)
			}()
			// This Go version reads a clean end after its own Close whenever its buffer is
			// momentarily empty, so read everything before closing.
			back := make([]byte, len(data))
			_, err = io.ReadFull(s, back)
			s.Close()
			if err != nil || digest(back) != digest(data) {
				errs <- fmt.Sprintf("echo stream %d: %v", i, err)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for e := range errs {
		fail("%s", e)
	}

	// Window exhausted and refilled, and the server's half-close: it writes 2 MiB that we read
	// only later, then ends its direction while ours stays open.
	s, _ := sess.OpenStream()
	s.Write([]byte("source 2097152\n"))
	time.Sleep(300 * time.Millisecond)
	got, err := io.ReadAll(s)
	if err != nil || !bytes.Equal(got, pattern(2<<20, 0)) {
		fail("source: %d bytes, %v", len(got), err)
	}
	s.Close()

	// Ping answered.
	if _, err := sess.Ping(); err != nil {
		fail("ping: %v", err)
	}

	// Reset: beyond 512 open streams the server refuses with RST.
	var held []*yamux.Stream
	for i := 0; i < 512; i++ {
		st, err := sess.OpenStream()
		if err != nil {
			fail("open %d: %v", i, err)
		}
		st.Write([]byte("hold\n"))
		held = append(held, st)
	}
	// Wait until the server has taken all of them (each is acknowledged).
	extra, err := sess.OpenStream()
	if err != nil {
		fail("open extra: %v", err)
	}
	buf := make([]byte, 1)
	_, err = extra.Read(buf)
	if err != yamux.ErrConnectionReset {
		fail("extra stream: want reset, got %v", err)
	}
	for _, st := range held {
		st.Close()
	}
	sess.Close()
	fmt.Println("ok")
}

// benchServe runs the bench server's side of yamux on one connection until it ends.
func benchServe(c net.Conn, window uint32) {
	sess, err := yamux.Server(c, config(window))
	if err != nil {
		c.Close()
		return
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go func(s *yamux.Stream) {
			var hdr [8]byte
			if _, err := io.ReadFull(s, hdr[:]); err != nil {
				return
			}
			n := int64(binary.BigEndian.Uint64(hdr[:]))
			io.CopyN(io.Discard, s, n)
			s.Write([]byte("done\n"))
			s.Close()
		}(s)
	}
}

func runBenchServer(window uint32) {
	l := listen()
	for {
		c, err := l.Accept()
		if err != nil {
			os.Exit(1)
		}
		go benchServe(c, window)
	}
}

func runBenchServerWs(window uint32, secure bool) {
	l := listen()
	if secure {
		l = tls.NewListener(l, benchTLSConfig())
	}
	err := http.Serve(l, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ws, err := wsUpgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		benchServe(newWsConn(ws, false), window)
	}))
	fail("serve: %v", err)
}

func runBenchClient(c net.Conn, streams, size int) {
	sess, _ := yamux.Client(c, config(0))
	chunk := make([]byte, 256<<10)
	start := time.Now()
	var wg sync.WaitGroup
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			s, err := sess.OpenStream()
			if err != nil {
				fail("open: %v", err)
			}
			var hdr [8]byte
			binary.BigEndian.PutUint64(hdr[:], uint64(size))
			s.Write(hdr[:])
			for left := size; left > 0; {
				n := len(chunk)
				if n > left {
					n = left
				}
				if _, err := s.Write(chunk[:n]); err != nil {
					fail("write: %v", err)
				}
				left -= n
			}
			var done [5]byte
			io.ReadFull(s, done[:])
			s.Close()
		}()
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	fmt.Printf("%.1f\n", float64(streams*size)/secs/1e6)
	sess.Close()
}

func main() {
	if len(os.Args) < 2 {
		fail("usage")
	}
	switch os.Args[1] {
	case "server":
		runServer()
	case "client":
		runClient(os.Args[2])
	case "bench-server", "bench-server-ws", "bench-server-wss":
		window, _ := strconv.Atoi(os.Args[2])
		if os.Args[1] == "bench-server" {
			runBenchServer(uint32(window))
		} else {
			runBenchServerWs(uint32(window), os.Args[1] == "bench-server-wss")
		}
	case "bench-client", "bench-client-ws", "bench-client-wss":
		var c net.Conn
		var err error
		switch os.Args[1] {
		case "bench-client":
			c, err = net.Dial("tcp", "127.0.0.1:"+os.Args[2])
		case "bench-client-ws":
			c, err = dialWs("127.0.0.1:" + os.Args[2])
		default:
			c, err = dialWss("127.0.0.1:" + os.Args[2])
		}
		if err != nil {
			fail("dial: %v", err)
		}
		streams, _ := strconv.Atoi(os.Args[3])
		size, _ := strconv.Atoi(os.Args[4])
		runBenchClient(c, streams, size)
	default:
		fail("unknown mode %s", os.Args[1])
	}
}
