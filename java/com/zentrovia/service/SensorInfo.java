package com.zentrovia.service;

import java.util.Arrays;

/** Identifying information of the sensor as the HAL daemon reports it. */
public class SensorInfo {
    public int mHardwareId;
    public String mLotId;
    public int mWaferId;
    public int mWaferPositionX;
    public int mWaferPositionY;
    public String mProductionTimestamp;
    public int mCompanionChipHardwareId;
    public String mCompanionChipLotId;
    public byte[] mVendorData;

    public SensorInfo() {}

    @Override
    public String toString() {
        return "SensorInfo{hardwareId=" + mHardwareId + ", lotId=" + mLotId + ", waferId="
                + mWaferId + ", waferPosition=" + mWaferPositionX + "/" + mWaferPositionY
                + ", productionTimestamp=" + mProductionTimestamp + ", companionChipHardwareId="
                + mCompanionChipHardwareId + ", companionChipLotId=" + mCompanionChipLotId
                + ", vendorData=" + Arrays.toString(mVendorData) + "}";
    }
}
