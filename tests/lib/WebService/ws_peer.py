#!/usr/bin/env python3
"""The operator's KLAS and KNAS web services played by spyne (SOAP 1.2,
document/literal) on a loopback port, for the tests of the proxies.

    ws_peer.py <state-dir> <namespace-root> [<cert.pem> <key.pem>]

Serves /klas.asmx and /knas.asmx over HTTP (or HTTPS with the certificate).
Writes the port to <state-dir>/port once listening. For each request it
writes <state-dir>/request-N.xml (the body as received) and appends to
<state-dir>/requests.log one line:
    <SOAPAction header> <Content-Type> <request element> <child,child,...>
What spyne read of a request goes to <state-dir>/received.log as JSON.

The file <state-dir>/mode, read at each request, picks the answer:
    spyne              the service's answer (values from <state-dir>/reply.json)
    fault <code>       a SOAP Fault raised in the service (Client, Server, ...)
    status <n>         an empty reply with that HTTP status
    raw <status>       the bytes of <state-dir>/reply.xml with that status
    cut                a Content-Length larger than the bytes sent, then close
    hang               never answer
"""

import datetime
import json
import os
import ssl
import sys
import threading
import time
import xml.etree.ElementTree as ET
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server
from socketserver import ThreadingMixIn

from spyne import Application, ComplexModel, ServiceBase, rpc
from spyne.model.complex import Array
from spyne.model.fault import Fault
from spyne.model.primitive import Boolean, DateTime, Integer32, Unicode
from spyne.protocol.soap import Soap12
from spyne.server.wsgi import WsgiApplication

STATE = sys.argv[1]
ROOT = sys.argv[2]
KLAS = ROOT + "/ns/KLAS"
KNAS = ROOT + "/ns/KNAS"
LOCK = threading.Lock()


def state(name):
    return os.path.join(STATE, name)


def read(name, default=""):
    try:
        with open(state(name), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return default


def reply_values():
    return json.loads(read("reply.json", "{}") or "{}")


def received(op, values):
    with LOCK:
        with open(state("received.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"op": op, "values": values}, ensure_ascii=False) + "\n")


def maybe_fault():
    mode = read("mode", "spyne").split()
    if mode and mode[0] == "fault":
        raise Fault(faultcode=mode[1], faultstring="Refused <by> the service",
                    detail={"why": "test"} if len(mode) > 2 else None)


S = Unicode(min_occurs=0)


class KLASService(ServiceBase):
    @rpc(S, S, S, S, S, S, S, S, S, Boolean(min_occurs=1), S, S, S, S,
         _returns=Unicode, _body_style="wrapped")
    def Register(ctx, SIMSerialNumber, SIMIMSINumber, InstallationID, HardwareUUID, EthernetMAC,
                 WLANMAC, MobileMAC, ClientSoftwareVersion, PreviousVersion, IsReinstall, Region,
                 Country, Brand, AdditionalInfo):
        received("Register", dict(
            SIMSerialNumber=SIMSerialNumber, SIMIMSINumber=SIMIMSINumber,
            InstallationID=InstallationID, HardwareUUID=HardwareUUID, EthernetMAC=EthernetMAC,
            WLANMAC=WLANMAC, MobileMAC=MobileMAC, ClientSoftwareVersion=ClientSoftwareVersion,
            PreviousVersion=PreviousVersion, IsReinstall=IsReinstall, Region=Region,
            Country=Country, Brand=Brand, AdditionalInfo=AdditionalInfo))
        maybe_fault()
        return reply_values().get("RegisterResult", "")

    @rpc(Unicode(min_occurs=1), S, _returns=Boolean, _body_style="wrapped")
    def Unregister(ctx, installationID, hardwareUUID):
        received("Unregister", dict(installationID=installationID, hardwareUUID=hardwareUUID))
        maybe_fault()
        return bool(reply_values().get("UnregisterResult", False))


class cNotification(ComplexModel):
    __namespace__ = KNAS
    _type_info = [
        ("id", Integer32(min_occurs=1)),
        ("Heading", S), ("Message", S), ("LinkLabel", S), ("Link", S),
        ("Persists", Boolean(min_occurs=1)),
        ("StartDate", DateTime(min_occurs=1, nillable=True)),
        ("EndDate", DateTime(min_occurs=1, nillable=True)),
    ]


class cPulseSettings(ComplexModel):
    __namespace__ = KNAS
    _type_info = [
        ("pulseURL", S), ("pulseInterval", Integer32(min_occurs=1)),
        ("pulseType", S), ("pulseStatus", Boolean(min_occurs=1)),
    ]


class cNotifications(ComplexModel):
    __namespace__ = KNAS
    _type_info = [
        ("notifications", Array(cNotification)),
        ("pulseSettings", cPulseSettings),
    ]


def when(text):
    if text is None:
        return None
    return datetime.datetime.fromisoformat(text)


class KNASService(ServiceBase):
    @rpc(Unicode(min_occurs=1), _returns=cNotifications, _body_style="wrapped")
    def GetNotifications(ctx, InstallationID):
        received("GetNotifications", dict(InstallationID=InstallationID))
        maybe_fault()
        values = reply_values()
        items = []
        for n in values.get("notifications", []):
            items.append(cNotification(
                id=n["id"], Heading=n.get("Heading"), Message=n.get("Message"),
                LinkLabel=n.get("LinkLabel"), Link=n.get("Link"), Persists=n.get("Persists"),
                StartDate=when(n.get("StartDate")), EndDate=when(n.get("EndDate"))))
        pulse = values.get("pulseSettings")
        return cNotifications(notifications=items,
                              pulseSettings=cPulseSettings(**pulse) if pulse else None)

    @rpc(Integer32(min_occurs=1), Unicode(min_occurs=1), S, S, _body_style="wrapped")
    def AddLog(ctx, id, InstallationID, Status, AdditionalInfo):
        received("AddLog", dict(id=id, InstallationID=InstallationID, Status=Status,
                                AdditionalInfo=AdditionalInfo))
        maybe_fault()


def application(service, tns):
    return WsgiApplication(Application([service], tns=tns, name=tns.rsplit("/", 1)[1],
                                       in_protocol=Soap12(validator="lxml"),
                                       out_protocol=Soap12()))


APPS = {"/klas.asmx": application(KLASService, KLAS), "/knas.asmx": application(KNASService, KNAS)}
COUNT = [0]


def record(environ, body):
    with LOCK:
        COUNT[0] += 1
        n = COUNT[0]
        with open(state("request-%d.xml" % n), "wb") as f:
            f.write(body)
        try:
            root = ET.fromstring(body)
            request = list(list(root)[-1])[0]
            children = ",".join(child.tag for child in request) or "-"
            element = request.tag
        except Exception:
            element, children = "-", "-"
        with open(state("requests.log"), "a", encoding="utf-8") as f:
            f.write("%s\t%s\t%s\t%s\t%s\n" % (environ.get("HTTP_SOAPACTION", "-"),
                                              environ.get("CONTENT_TYPE", "-"),
                                              environ.get("HTTP_USER_AGENT", "-"), element,
                                              children))


def dispatch(environ, start_response):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length)
    record(environ, body)
    mode = read("mode", "spyne").split()
    kind = mode[0] if mode else "spyne"
    if kind == "status":
        start_response("%s Status" % mode[1], [("Content-Length", "0")])
        return [b""]
    if kind == "raw":
        data = read("reply.xml").encode("utf-8")
        start_response("%s Raw" % mode[1], [("Content-Type", "application/soap+xml; charset=utf-8"),
                                             ("Content-Length", str(len(data)))])
        return [data]
    if kind == "hang":
        time.sleep(3600)
    if kind == "cut":
        environ["kc.cut"] = True
        return []
    app = APPS.get(environ.get("PATH_INFO", ""))
    if app is None:
        start_response("404 Not Found", [("Content-Length", "0")])
        return [b""]
    environ["wsgi.input"] = __import__("io").BytesIO(body)
    return app(environ, start_response)


class Handler(WSGIRequestHandler):
    def log_message(self, *args):
        pass

    def handle(self):
        # A cut reply: announce more than is sent and close.
        try:
            super().handle()
        except Exception:
            pass


def cutting(environ, start_response):
    result = dispatch(environ, start_response)
    if environ.get("kc.cut"):
        start_response("200 OK", [("Content-Type", "application/soap+xml"),
                                  ("Content-Length", "5000")])
        return [b"<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="]
    return result


class Server(ThreadingMixIn, WSGIServer):
    daemon_threads = True


server = make_server("127.0.0.1", 0, cutting, server_class=Server, handler_class=Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(state("port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(state("port.tmp"), state("port"))
server.serve_forever()
