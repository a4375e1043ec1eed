"""Checks and makes STUN messages with an independent STUN implementation
(aioice), for the interop test of the STUN engine.

Reads one job per line from the file named on the command line and prints one
result line per job:
  verify <message hex> <key hex or -> -> "ok <class> <attributes as name=value;...>"
                                          or "fail <reason>"
  request <transaction id hex> <username> <key hex>  -> hex of a Binding Request
      with PRIORITY, ICE-CONTROLLING, USERNAME, MESSAGE-INTEGRITY, FINGERPRINT
  answer <transaction id hex> <ip> <port> <key hex>  -> hex of a Binding Success
      Response with XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT
"""
import sys

from aioice import stun


def verify(hex_message, key):
    try:
        m = stun.parse_message(bytes.fromhex(hex_message), integrity_key=key)
    except ValueError as e:
        return "fail " + str(e).replace(" ", "_")
    attrs = []
    for name, value in m.attributes.items():
        if isinstance(value, bytes):
            value = value.hex()
        elif isinstance(value, tuple):
            value = ",".join(str(v) for v in value)
        attrs.append("%s=%s" % (name, value))
    if "MESSAGE-INTEGRITY" in m.attributes and key is None:
        return "fail integrity_not_checked"
    return "ok %s %s" % (m.message_class.name, ";".join(attrs))


def main():
    out = []
    with open(sys.argv[1]) as jobs:
        for line in jobs:
            words = line.split()
            if not words:
                continue
            if words[0] == "verify":
                key = None if words[2] == "-" else bytes.fromhex(words[2])
                out.append(verify(words[1], key))
            elif words[0] == "request":
                m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=bytes.fromhex(words[1]))
                m.attributes["PRIORITY"] = 0x6E0001FF
                m.attributes["ICE-CONTROLLING"] = 0x932FF9B151263B36
                m.attributes["USERNAME"] = words[2]
                m.add_message_integrity(bytes.fromhex(words[3]))
                out.append(bytes(m).hex())
            elif words[0] == "answer":
                m = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=bytes.fromhex(words[1]))
                m.attributes["XOR-MAPPED-ADDRESS"] = (words[2], int(words[3]))
                m.add_message_integrity(bytes.fromhex(words[4]))
                out.append(bytes(m).hex())
            else:
                out.append("fail unknown_job")
    print("\n".join(out))


if __name__ == "__main__":
    main()
