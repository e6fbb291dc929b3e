package main

import "time"

// Who gets the full state when a browser arrives, as tarny-server's TARNY_NEW_CONNECTION_PUSH
// decides: everyone (each arrival broadcasts it, bounded per client address) or the newcomer.
type arrivalRule int

const (
	arrivalEveryone arrivalRule = iota
	arrivalNewcomer
)

func parseArrivalRule(name string) (arrivalRule, bool) {
	switch name {
	case "everyone":
		return arrivalEveryone, true
	case "newcomer":
		return arrivalNewcomer, true
	}
	return 0, false
}

// The bucket of each client address: this many broadcasts at once, then one per refill
// period; past that the newcomer gets the state alone. A page reconnects at most every 3 s,
// so a screen's arrivals always broadcast; a client that reconnects in a loop cannot make
// every browser take a radar image per arrival.
const (
	arrivalBurst  = 5
	arrivalRefill = 2 * time.Second
)

type bucket struct {
	tokens float64
	at     time.Time
}

// arrivalBuckets is a token bucket per client address. Only the hub's goroutine uses it.
type arrivalBuckets struct {
	byAddress map[string]*bucket
	nextSweep time.Time
}

func newArrivalBuckets() *arrivalBuckets {
	return &arrivalBuckets{byAddress: make(map[string]*bucket)}
}

// admit takes a token of address's bucket at now; false when none is left.
func (a *arrivalBuckets) admit(address string, now time.Time) bool {
	a.sweep(now)
	b, ok := a.byAddress[address]
	if !ok {
		b = &bucket{tokens: arrivalBurst, at: now}
		a.byAddress[address] = b
	}
	b.refill(now)
	if b.tokens < 1 {
		return false
	}
	b.tokens--
	return true
}

func (b *bucket) refill(now time.Time) {
	if now.After(b.at) {
		b.tokens += float64(now.Sub(b.at)) / float64(arrivalRefill)
		if b.tokens > arrivalBurst {
			b.tokens = arrivalBurst
		}
		b.at = now
	}
}

// sweep drops the buckets that are full again, at most once per time a bucket takes to fill:
// they hold nothing a new bucket would not.
func (a *arrivalBuckets) sweep(now time.Time) {
	if now.Before(a.nextSweep) {
		return
	}
	for address, b := range a.byAddress {
		b.refill(now)
		if b.tokens >= arrivalBurst {
			delete(a.byAddress, address)
		}
	}
	a.nextSweep = now.Add(arrivalBurst * arrivalRefill)
}
