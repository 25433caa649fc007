package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"io"
	"math/big"
	"net"
	"time"

	"github.com/gorilla/websocket"
)

// Read and write buffers of both ends. The library's default is 4 KiB; 64 KiB matches the write
// buffer through which the daemon's client masks what it sends, so neither side is held back by
// small socket writes.
const wsBufferSize = 64 << 10

var wsUpgrader = websocket.Upgrader{ReadBufferSize: wsBufferSize, WriteBufferSize: wsBufferSize}

// wsConn carries a byte stream over a WebSocket connection the way the daemon's adapter does:
// bytes go out as whole binary messages, never fragmented, and reads return the payloads of the
// binary messages in order without regard to their boundaries. Text and empty messages carry
// nothing; a close message is the end of the stream. One goroutine reads and one writes at a time
// (yamux's receive and send loops).
type wsConn struct {
	ws     *websocket.Conn
	client bool
	msg    io.Reader // the rest of the current binary message; nil between messages
}

func newWsConn(ws *websocket.Conn, client bool) *wsConn {
	return &wsConn{ws: ws, client: client}
}

// dialWs opens a plain ws:// connection to addr (host:port) with the same buffers as the server.
func dialWs(addr string) (net.Conn, error) {
	d := websocket.Dialer{ReadBufferSize: wsBufferSize, WriteBufferSize: wsBufferSize}
	ws, _, err := d.Dial("ws://"+addr+"/", nil)
	if err != nil {
		return nil, err
	}
	return newWsConn(ws, true), nil
}

// dialWss opens a wss:// connection to addr with the same buffers. The bench server's certificate
// is a throw-away one (benchTLSConfig) that nothing vouches for, so it is not verified.
func dialWss(addr string) (net.Conn, error) {
	d := websocket.Dialer{ReadBufferSize: wsBufferSize, WriteBufferSize: wsBufferSize,
		TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
	ws, _, err := d.Dial("wss://"+addr+"/", nil)
	if err != nil {
		return nil, err
	}
	return newWsConn(ws, true), nil
}

// benchTLSConfig is the bench server's TLS configuration: the library's defaults, with a
// self-signed P-256 certificate for 127.0.0.1 made in memory.
func benchTLSConfig() *tls.Config {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("key: %v", err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "127.0.0.1"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IPAddresses:  []net.IP{net.IPv4(127, 0, 0, 1)},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	return &tls.Config{Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}}}
}

func (c *wsConn) Read(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, nil
	}
	for {
		if c.msg == nil {
			kind, r, err := c.ws.NextReader()
			if _, closed := err.(*websocket.CloseError); closed {
				return 0, io.EOF
			}
			if err != nil {
				return 0, err
			}
			if kind != websocket.BinaryMessage {
				continue // the library skips the rest of it on the next call
			}
			c.msg = r
		}
		n, err := c.msg.Read(p)
		if err == io.EOF {
			c.msg = nil
			err = nil
		}
		if n > 0 || err != nil {
			return n, err
		}
	}
}

// Write sends p as one binary message. The library masks a client's message in its write buffer
// and sends a fragment whenever that buffer fills, so a client's write longer than the buffer goes
// as several whole messages of at most the buffer's size instead; the reader sees the same bytes.
// A server's message is always one frame, whatever its size.
func (c *wsConn) Write(p []byte) (int, error) {
	sent := 0
	for sent < len(p) {
		n := len(p) - sent
		if c.client && n > wsBufferSize {
			n = wsBufferSize
		}
		if err := c.ws.WriteMessage(websocket.BinaryMessage, p[sent:sent+n]); err != nil {
			return sent, err
		}
		sent += n
	}
	return sent, nil
}

// Close sends a close message without a status code, as the daemon does, and drops the connection
// without waiting for the answer.
func (c *wsConn) Close() error {
	c.ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNoStatusReceived, ""),
		time.Now().Add(time.Second))
	return c.ws.Close()
}

func (c *wsConn) LocalAddr() net.Addr  { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr { return c.ws.RemoteAddr() }

func (c *wsConn) SetDeadline(t time.Time) error {
	if err := c.ws.SetReadDeadline(t); err != nil {
		return err
	}
	return c.ws.SetWriteDeadline(t)
}
func (c *wsConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }
