#!/usr/bin/python3
"""A Python peer of the shell channels, playing the sync application for the wire tests.

It serves ShellToSync on the socket it is given (answers below) and, once told on standard input,
calls SyncToShell on the extension's server. It reports on standard output, one JSON object a
line: {"event": "listening"}, {"message": name, "type": t, "seqid": s} per call it receives,
{"sent": name} per answer it delivered, {"unknown": {...}} for the reply to a method the service
does not have, and {"event": "done"}. Usage:
  shellpeer.py --gen-py DIR --serve SOCKET
then on standard input {"connect": SOCKET} to call the extension's SyncToShell server.
"""

import argparse
import json
import os
import sys
import threading


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen-py", required=True)
    parser.add_argument("--serve", required=True)
    options = parser.parse_args()
    sys.path.insert(0, options.gen_py)

    from thrift.Thrift import TApplicationException, TMessageType, TType
    from thrift.protocol import TBinaryProtocol
    from thrift.server import TServer
    from thrift.transport import TSocket, TTransport
    from shell import ShellToSync, SyncToShell
    from shell.ttypes import GetItemInfoException
    from item.ttypes import ResolvedSearchResults

    class Handler:
        def getInodeIdForKivId(self, kivId, itemType):
            return 40 if kivId == "k40" else 0

        def getItemInfoForKivId(self, kivId, itemType):
            raise GetItemInfoException(errorCode=5, message="unknown item")

        def performSearch(self, query, maxResults):
            return None  # a reply without its result

        def ensureItemExistsForSearch(self, kivId, itemType, ancestorPathIds):
            return 7

        def fpeReady(self):
            pass

        def sendMetric(self, moduleName, metricName, keyValuePairs):
            emit({"metric": metricName, "module": moduleName})

    class OtherSeqidProtocol(TBinaryProtocol.TBinaryProtocol):
        """Replies under a sequence id of its own: the client matches replies by order alone."""

        def writeMessageBegin(self, name, type, seqid):
            super().writeMessageBegin(name, type, seqid + 77)

    class OtherSeqidFactory:
        def getProtocol(self, trans):
            return OtherSeqidProtocol(trans)

    processor = ShellToSync.Processor(Handler())
    processor.on_message_begin(lambda name, type, seqid: emit({"message": name, "type": type, "seqid": seqid}))
    server_socket = TSocket.TServerSocket(unix_socket=options.serve)
    server = TServer.TSimpleServer(processor, server_socket, TTransport.TBufferedTransportFactory(),
                                   TTransport.TBufferedTransportFactory(),
                                   TBinaryProtocol.TBinaryProtocolFactory(), OtherSeqidFactory())
    server_socket.listen()
    os.chmod(options.serve, 0o600)
    server.serverTransport.listen = lambda: None  # listening already
    threading.Thread(target=server.serve, daemon=True).start()
    emit({"event": "listening"})

    for line in sys.stdin:
        request = json.loads(line)
        if "connect" not in request:
            continue
        transport = TTransport.TBufferedTransport(TSocket.TSocket(unix_socket=request["connect"]))
        protocol = TBinaryProtocol.TBinaryProtocol(transport)
        client = SyncToShell.Client(protocol)
        transport.open()
        client.returnSearch(3, ResolvedSearchResults(code=0, results=[], hasMore=True))
        emit({"sent": "returnSearch"})
        client.returnEnsureItemExistsForSearch(1 << 40, 7)
        emit({"sent": "returnEnsureItemExistsForSearch"})

        # A method the service does not have, with an argument record of one field.
        protocol.writeMessageBegin("returnSomething", TMessageType.CALL, 99)
        protocol.writeStructBegin("returnSomething_args")
        protocol.writeFieldBegin("requestId", TType.I32, 1)
        protocol.writeI32(1)
        protocol.writeFieldEnd()
        protocol.writeFieldStop()
        protocol.writeStructEnd()
        protocol.writeMessageEnd()
        transport.flush()
        (name, mtype, seqid) = protocol.readMessageBegin()
        refusal = TApplicationException()
        refusal.read(protocol)
        protocol.readMessageEnd()
        emit({"unknown": {"name": name, "type": mtype, "seqid": seqid, "exception": refusal.type,
                          "text": refusal.message or ""}})

        # The server still answers on the same connection.
        client.returnEnsureItemExistsForSearch(2, 0)
        emit({"sent": "returnEnsureItemExistsForSearch"})
        transport.close()
        emit({"event": "done"})
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
