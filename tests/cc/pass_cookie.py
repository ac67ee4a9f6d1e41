"""The node's pass cookie `pavix_t`, made the way the node checks it, for
tests and benchmarks that play a visitor (or forge one).

    challenge(salt, site, ip, day)  the text the challenge page carries
    solve(challenge, bits=BITS)     challenge + the first number whose
                                    SHA-256 starts with `bits` zero bits
    captcha_pass(salt, site, ip, day)  the cookie a solved captcha gives
    today()                         the UTC day's number
"""
import hashlib
import hmac
import re
import time

BITS = 18  # the node's leading zero bits

PAGE_CHALLENGE = re.compile(r'\("(\d+\.[0-9a-f]{32}\.)",(\d+)\)</script>')


def today(offset=0):
    return int(time.time()) // 86400 + offset


def _mac(salt, kind, site, ip, day):
    message = f"{kind}|{site}|{day}|{ip}".encode()
    return hmac.new(salt.encode(), message, hashlib.sha256).hexdigest()[:32]


def challenge(salt, site, ip, day=None):
    day = today() if day is None else day
    return f"{day}.{_mac(salt, 'js', site, ip, day)}."


def captcha_pass(salt, site, ip, day=None):
    day = today() if day is None else day
    return f"{day}.{_mac(salt, 'captcha', site, ip, day)}"


def leading_zeros(text):
    """Leading zero bits of SHA-256(text)."""
    value = int.from_bytes(hashlib.sha256(text.encode()).digest(), "big")
    return 256 - value.bit_length()


def solve(challenge_text, bits=BITS):
    """The cookie for a challenge: about 2^bits digests (a quarter of a
    second for 18 bits in Python)."""
    limit = 1 << (256 - bits)
    n = 0
    while True:
        text = challenge_text + str(n)
        if int.from_bytes(hashlib.sha256(text.encode()).digest(), "big") < limit:
            return text
        n += 1


def failing_nonce(challenge_text, bits=BITS):
    """A cookie for the challenge whose number does not meet `bits`."""
    n = 0
    while leading_zeros(challenge_text + str(n)) >= bits:
        n += 1
    return challenge_text + str(n)
