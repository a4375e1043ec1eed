"""Calls that strangers try to break (hostile_media_cases.py) with the
chromium phone: 30 DTLS strangers at an incoming and at an outgoing call's media
port while the phone connects with audio both ways.

Usage: test_hostile_media_chromium.py KIV_GATEWAY_PROGRAM [TEST_NAME...]"""

import hostile_media_cases

if __name__ == "__main__":
    hostile_media_cases.main("chromium")
