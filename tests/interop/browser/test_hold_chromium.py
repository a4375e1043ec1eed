"""Holds and the relay's directions (hold_cases.py) with the chromium phone:
baresip's hold and resume told once each, the page's own "sendonly"
re-offer and its "sendrecv" one, and call waiting with line 0 held.

Usage: test_hold_chromium.py KIV_GATEWAY_PROGRAM [TEST_NAME...]"""

import hold_cases

if __name__ == "__main__":
    hold_cases.main("chromium")
