"""Holds and the relay's directions (hold_cases.py) with the aiortc client:
baresip's hold and resume told once each, and call waiting with line 0
held (the page's own re-offer needs a page).

Usage: test_hold_aiortc.py KIV_GATEWAY_PROGRAM [TEST_NAME...]"""

import hold_cases

if __name__ == "__main__":
    hold_cases.main("aiortc")
