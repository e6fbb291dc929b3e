package main

import (
	"fmt"
	"testing"
	"time"
)

func TestArrivalBucketsBroadcastWithinTheBurstAndOnePerRefill(t *testing.T) {
	type arrival struct {
		at        time.Duration
		address   string
		broadcast bool
	}
	const a, b = "192.0.2.1", "192.0.2.2"
	cases := []struct {
		name     string
		arrivals []arrival
	}{
		{"five at once, then the newcomer alone", []arrival{
			{0, a, true}, {0, a, true}, {0, a, true}, {0, a, true}, {0, a, true},
			{0, a, false}, {0, a, false},
		}},
		{"past the burst, one token per 2 s", []arrival{
			{0, a, true}, {0, a, true}, {0, a, true}, {0, a, true}, {0, a, true},
			{1999 * time.Millisecond, a, false}, {2 * time.Second, a, true},
			{2 * time.Second, a, false}, {3 * time.Second, a, false}, {4 * time.Second, a, true},
		}},
		{"every address has a bucket of its own", []arrival{
			{0, a, true}, {0, a, true}, {0, a, true}, {0, a, true}, {0, a, true},
			{0, a, false}, {0, b, true}, {time.Second, b, true}, {time.Second, a, false},
		}},
		{"a page reconnecting every 3 s always broadcasts", []arrival{
			{0, a, true}, {3 * time.Second, a, true}, {6 * time.Second, a, true},
			{9 * time.Second, a, true}, {12 * time.Second, a, true}, {15 * time.Second, a, true},
			{18 * time.Second, a, true}, {21 * time.Second, a, true},
		}},
		{"ten seconds away fill the bucket again, and no more", []arrival{
			{0, a, true}, {0, a, true}, {0, a, true}, {0, a, true}, {0, a, true},
			{60 * time.Second, a, true}, {60 * time.Second, a, true},
			{60 * time.Second, a, true}, {60 * time.Second, a, true},
			{60 * time.Second, a, true}, {60 * time.Second, a, false},
		}},
	}
	start := time.Unix(1700000000, 0)
	for _, c := range cases {
		buckets := newArrivalBuckets()
		for i, arrival := range c.arrivals {
			got := buckets.admit(arrival.address, start.Add(arrival.at))
			if got != arrival.broadcast {
				t.Errorf("%s: arrival %d (%s at %v): broadcast %v, want %v",
					c.name, i, arrival.address, arrival.at, got, arrival.broadcast)
			}
		}
	}
}

func TestArrivalBucketsForgetAddressesWhoseBucketIsFull(t *testing.T) {
	buckets := newArrivalBuckets()
	start := time.Unix(1700000000, 0)
	for i := 0; i < 100; i++ {
		buckets.admit(fmt.Sprintf("198.51.100.%d", i), start)
	}
	if len(buckets.byAddress) != 100 {
		t.Fatalf("%d addresses tracked, want 100", len(buckets.byAddress))
	}
	// An address that took its whole burst just before the sweep keeps its bucket.
	for i := 0; i < arrivalBurst; i++ {
		buckets.admit("busy", start.Add(9*time.Second))
	}
	buckets.admit("later", start.Add(arrivalBurst*arrivalRefill))
	if _, kept := buckets.byAddress["busy"]; !kept || len(buckets.byAddress) != 2 {
		t.Fatalf("%d addresses tracked after the others filled, want busy and later", len(buckets.byAddress))
	}
}
